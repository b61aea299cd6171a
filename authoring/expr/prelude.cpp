#include "expr/compiler.h"

namespace morva::authoring {

// Noise functions every program may call, written in the language itself. Lattice points are hashed
// with multipliers and an addend of the engine's constant pool, so these constants cost no package
// data; 2^-24 and 1/65535 are pool rows too (frombits keeps them bit-exact).
const char* const kPrelude = R"(
# hash of a lattice point whose coordinates are already multiplied by 0x4937573B and 0x5AD7FCD1
# (neighbouring points then cost an addition instead of a multiplication)
fn hashp(hx: int, hy: int): int =
    let h = hx + hy + 0xC7C1;
    let h = (h ^ (h >>> 16)) * 0x3E1BD4C1;
    h ^ (h >>> 15);

# 32-bit hash of a lattice point
fn hash2(ix: int, iy: int): int = hashp(ix * 0x4937573B, iy * 0x5AD7FCD1);

# hash of a lattice point as a float in [0, 1)
fn hashf(ix: int, iy: int): float = float(hash2(ix, iy) >>> 8) * frombits(0x33800000);

# the lattice cell of x: floor as an int, exact while |x| < 2^31 (noise has no use beyond)
fn celli(x: float): int = let i = int(x); i + select(x < float(i), -1, 0);

fn fade(t: float): float = t * t * (3 - 2 * t);

# value noise in [0, 1): smoothly blended random values at the integer lattice
fn value(x: float, y: float): float =
    let ix = celli(x); let iy = celli(y);
    let u = fade(x - float(ix)); let v = fade(y - float(iy));
    mix(mix(hashf(ix, iy), hashf(ix + 1, iy), u), mix(hashf(ix, iy + 1), hashf(ix + 1, iy + 1), u), v);

# dot product of the offset (dx, dy) with one of eight gradients picked by the hash: bits 0 and 1
# flip the signs, bit 2 chooses an axis (bit 3: which, scaled by sqrt 2) over a diagonal
fn grad(h: int, dx: float, dy: float): float =
    let gx = frombits(bits(dx) ^ (h << 31));
    let gy = frombits(bits(dy) ^ ((h & 2) << 30));
    select((h << 29) < 0, 1.4142135 * select((h << 28) < 0, gy, gx), gx + gy);

# gradient noise, about -1..1, zero at every lattice point
fn gradient(x: float, y: float): float =
    let ix = celli(x); let iy = celli(y);
    let hx = ix * 0x4937573B; let hy = iy * 0x5AD7FCD1;
    let hx1 = hx + 0x4937573B; let hy1 = hy + 0x5AD7FCD1;
    let dx = x - float(ix); let dy = y - float(iy);
    let u = fade(dx); let v = fade(dy);
    let a = grad(hashp(hx, hy), dx, dy);
    let b = grad(hashp(hx1, hy), dx - 1, dy);
    let c = grad(hashp(hx, hy1), dx, dy - 1);
    let d = grad(hashp(hx1, hy1), dx - 1, dy - 1);
    0.70710677 * mix(mix(a, b, u), mix(c, d, u), v);

# cellular noise: distance to the nearest of one random feature point per lattice cell
fn cellular(x: float, y: float): float =
    let ix = celli(x); let iy = celli(y);
    let dx = x - float(ix); let dy = y - float(iy);
    let best = loop j in 0..3, acc = 8.0 {
        loop i in 0..3, near = acc {
            let h = hash2(ix + i - 1, iy + j - 1);
            let px = float(i - 1) + float(h & 0xFFFF) * frombits(0x37800080) - dx;
            let py = float(j - 1) + float(h >>> 16) * frombits(0x37800080) - dy;
            min(near, px * px + py * py)
        }
    };
    sqrt(best);

# fractal sum of gradient noise over `octaves` octaves (a literal, at least 1), frequency doubling and
# amplitude halving each time, brought to 0..1
fn fbm(x: float, y: float, octaves: int): float =
    let sum = loop i in 1..octaves, acc = gradient(x, y) {
        let f = frombits((127 + i) << 23);
        let a = frombits((127 - i) << 23);
        # octaves are shifted so that their lattice points do not line up
        acc + a * gradient(x * f + float(i) * 19.19, y * f + float(i) * 7.31)
    };
    let norm = loop i in 1..octaves, acc = 1.0 { acc + frombits((127 - i) << 23) };
    0.5 + 0.5 * sum / norm;
)";

}  // namespace morva::authoring
