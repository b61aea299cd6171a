#include "expr/emitter.h"

#include <xbyak/xbyak.h>

#include <algorithm>
#include <list>

#include "format/call_block.h"
#include "format/constant_pool.h"
#include "format/tiled.h"

namespace morva::authoring {

uint32_t ConstantTable::offsetOf(const std::array<uint32_t, 4>& row) {
    auto it = index_.find(row);
    if (it != index_.end()) return it->second;
    const uint32_t off = uint32_t(rows_.size() * 16);
    rows_.push_back(row);
    index_.emplace(row, off);
    return off;
}

int32_t poolOffsetOf(const std::array<uint32_t, 4>& row) {
    for (uint32_t r = 0; r < kConstantPoolRows; ++r)
        if (std::equal(row.begin(), row.end(), kConstantPool.row[r])) return int32_t(r * 16);
    return -1;
}

namespace {

using namespace Xbyak;
using namespace Xbyak::util;

constexpr int kValueRegs = 15;  // xmm0..xmm14; xmm15 is scratch; at SSE4.1 xmm0 holds blend masks only

// General registers that hold scalar integer values, volatile ones first; rax is the scratch.
constexpr int kGprs[] = {10, 11, 3, 5, 6, 7, 12, 13, 14, 15};
constexpr uint32_t kCalleeSavedGprs = 1u << 3 | 1u << 5 | 1u << 6 | 1u << 7 | 0xF000u;

struct Layout {
    uint32_t regsUsed = 0;      // bit per xmm register
    uint32_t gprsUsed = 0;      // bit per general register holding values
    uint32_t spillSlots = 0;
    bool usesVariables = false, usesConstants = false, usesSample = false;
};

struct Emitter {
    const IrGraph& g;
    ConstantTable& consts;
    CodeGenerator& c;
    Layout& layout;       // filled during the pass
    const Layout* final;  // the layout of the first pass (frame offsets), null during the first pass
    ResultPlace place = ResultPlace::Result;
    CpuLevel level = CpuLevel::Sse2;
    int firstReg = 0;

    std::vector<int32_t> order;
    std::vector<uint8_t> demand;  // per node: the lanes its users read (bit k = lane k)
    std::vector<uint8_t> intoXmm0;  // per node: computed straight into xmm0 as the mask of the blend after it
    int32_t wantXmm0 = -1;
    std::vector<std::vector<int32_t>> uses;  // instruction indices using each node
    std::vector<int32_t> regOf, slotOf, position, gprOf;
    int32_t gprContent[16];
    bool gprsAllowed = false;
    int32_t content[16];
    std::vector<int32_t> freeSlots;
    uint32_t nextSlot = 0;
    int32_t pinA = -1, pinB = -1, pinC = -1;

    Emitter(const IrGraph& graph, ConstantTable& k, CodeGenerator& gen, Layout& l, const Layout* f)
        : g(graph), consts(k), c(gen), layout(l), final(f) {}

    void linearize() {
        const size_t n = g.nodes.size();
        position.assign(n, -1);
        std::vector<uint8_t> state(n, 0);
        std::vector<std::pair<int32_t, int>> stack{{g.root, 0}};
        while (!stack.empty()) {
            auto& [v, k] = stack.back();
            const IrNode& nd = g.nodes[v];
            if (state[v] == 2 || nd.op == IrOp::Const) { stack.pop_back(); continue; }
            state[v] = 1;
            const int32_t kids[3] = {nd.a, nd.b, nd.c};
            if (k < 3) {
                const int32_t kid = kids[k++];
                if (kid >= 0 && state[kid] == 0) stack.push_back({kid, 0});
                continue;
            }
            state[v] = 2;
            position[v] = int32_t(order.size());
            order.push_back(v);
            stack.pop_back();
        }
        schedule();
        uses.assign(n, {});
        for (size_t i = 0; i < order.size(); ++i) {
            const IrNode& nd = g.nodes[order[i]];
            if (nd.a >= 0) uses[nd.a].push_back(int32_t(i));
            if (nd.b >= 0 && nd.b != nd.a) uses[nd.b].push_back(int32_t(i));
            if (nd.c >= 0 && nd.c != nd.a && nd.c != nd.b) uses[nd.c].push_back(int32_t(i));
        }
        if (g.root >= 0) uses[g.root].push_back(int32_t(order.size()));
        regOf.assign(n, -1);
        slotOf.assign(n, -1);
        gprOf.assign(n, -1);
        for (int32_t& r : content) r = -1;
        for (int32_t& r : gprContent) r = -1;
        // sampling, image views and variable shifts use the general registers themselves
        gprsAllowed = true;
        for (int32_t v : order) {
            const IrOp o = g.nodes[v].op;
            if (o == IrOp::Sample || o == IrOp::LoadView || o == IrOp::ShlV || o == IrOp::ShrV || o == IrOp::SarV)
                gprsAllowed = false;
        }
        findDemand();
        // A mask read by one blend only, with no other blend between them, is made in xmm0 itself.
        intoXmm0.assign(n, 0);
        if (level == CpuLevel::Sse41) {
            int32_t lastBlend = -1;
            for (size_t i = 0; i < order.size(); ++i) {
                const IrNode& nd = g.nodes[order[i]];
                if (nd.op != IrOp::Blend) continue;
                const int32_t m = nd.c;
                if (!isConst(m) && position[m] > lastBlend && uses[m].size() == 1 && nd.a != m && nd.b != m &&
                    g.nodes[m].op != IrOp::Blend)
                    intoXmm0[m] = 1;
                lastBlend = int32_t(i);
            }
        }
    }

    // Lanes each value must hold. A scalar result is broadcast once at the end, so scalar work need
    // only be right in lane 0: integer products skip their broadcast and loads their shuffle.
    void findDemand() {
        demand.assign(g.nodes.size(), 0);
        if (g.root < 0) return;
        demand[g.root] = laneCount(g.type) == 1 ? 1 : 15;
        auto lanesOf = [](uint8_t imm, uint8_t want, int from, int to) {
            uint8_t m = 0;
            for (int k = from; k < to; ++k)
                if (want >> k & 1) m |= uint8_t(1u << (imm >> (2 * k) & 3));
            return m;
        };
        for (size_t i = order.size(); i-- > 0;) {
            const int32_t v = order[i];
            const IrNode& n = g.nodes[v];
            const uint8_t d = demand[v];
            auto need = [&](int32_t x, uint8_t m) { if (x >= 0) demand[x] |= m; };
            switch (n.op) {
                case IrOp::Shufps:
                    need(n.a, lanesOf(n.imm, d, 0, 2));
                    need(n.b, lanesOf(n.imm, d, 2, 4));
                    break;
                case IrOp::Pshufd: need(n.a, lanesOf(n.imm, d, 0, 4)); break;
                case IrOp::MulI:
                    // pmuludq is right in lane 0; pmulld in every lane of broadcast operands
                    need(n.a, level == CpuLevel::Sse41 ? d : 1);
                    need(n.b, level == CpuLevel::Sse41 ? d : 1);
                    break;
                case IrOp::ShlV: case IrOp::ShrV: case IrOp::SarV: need(n.a, d); need(n.b, 1); break;
                case IrOp::Sample: need(n.a, 1); need(n.b, 1); break;
                default: need(n.a, d); need(n.b, d); need(n.c, d); break;
            }
        }
    }

    // Rough latency of an operation, in cycles.
    static int latency(IrOp o) {
        switch (o) {
            case IrOp::DivF: return 11;
            case IrOp::Sqrt: return 15;
            case IrOp::AddF: case IrOp::SubF: case IrOp::MulF: case IrOp::MinF: case IrOp::MaxF: case IrOp::MulI:
            case IrOp::CvtI2F: case IrOp::CvtF2I: case IrOp::Floor: case IrOp::CmpEq: case IrOp::CmpLt:
            case IrOp::CmpLe: case IrOp::CmpNeq: return 3;
            case IrOp::LoadSlot: case IrOp::LoadCall: case IrOp::LoadView: case IrOp::Sample: return 5;
            default: return 1;
        }
    }

    // The operands of an operation, each once (-1 for the rest).
    static std::array<int32_t, 3> distinctKids(const IrNode& n) {
        return {n.a, n.b != n.a ? n.b : -1, n.c != n.a && n.c != n.b ? n.c : -1};
    }

    // Reorders the operations so that independent chains overlap: of the operations whose operands
    // are computed, the one with the longest path to the result goes first (an earlier one in the
    // first order when paths are alike), unless the live values fill the registers, when one that
    // ends an operand's life goes first.
    void schedule() {
        const size_t n = g.nodes.size();
        std::vector<int32_t> height(n, 0), users(n, 0), waiting(n, 0);
        std::vector<std::vector<int32_t>> userList(n);
        for (int32_t v : order) {
            const IrNode& nd = g.nodes[v];
            for (int32_t k : distinctKids(nd))
                if (k >= 0 && !isConst(k)) {
                    users[k]++;
                    waiting[v]++;
                    userList[k].push_back(v);
                }
        }
        for (size_t i = order.size(); i-- > 0;) {
            const int32_t v = order[i];
            int32_t h = 0;
            for (int32_t u : userList[v]) h = std::max(h, height[u]);
            height[v] = h + latency(g.nodes[v].op);
        }
        // A cycle of path is worth eight places of the first order: chains far apart in the text
        // overlap less, which keeps the number of live values near what the registers hold.
        for (size_t i = 0; i < order.size(); ++i) height[order[i]] = 8 * height[order[i]] - int32_t(i);
        // the oldest ready operations are the candidates, which bounds the work on wide programs
        std::list<int32_t> ready;
        std::vector<int32_t> left(users), out;
        for (int32_t v : order) if (waiting[v] == 0) ready.push_back(v);
        int live = 0, peak = 0;
        constexpr int kTight = 3, kWindow = 64;
        while (!ready.empty()) {
            auto best = ready.begin();
            int bestKills = -1, scanned = 0;
            const bool tight = live >= kValueRegs - kTight;
            for (auto r = ready.begin(); r != ready.end() && scanned < kWindow; ++r, ++scanned) {
                const IrNode& nd = g.nodes[*r];
                int kills = 0;
                for (int32_t k : distinctKids(nd))
                    if (k >= 0 && !isConst(k) && left[k] == 1) ++kills;
                const bool better = tight ? (kills > bestKills || (kills == bestKills && height[*r] > height[*best]))
                                          : height[*r] > height[*best];
                if (scanned == 0 || better) { best = r; bestKills = kills; }
            }
            const int32_t v = *best;
            ready.erase(best);
            out.push_back(v);
            peak = std::max(peak, ++live);
            const IrNode& nd = g.nodes[v];
            for (int32_t k : distinctKids(nd))
                if (k >= 0 && !isConst(k) && --left[k] == 0) --live;
            for (int32_t u : userList[v])
                if (--waiting[u] == 0) ready.push_back(u);
        }
        // Never many more live values than the first order has: the stack frame stays as small.
        if (peak > std::max(32, peakLive(order, users))) return;
        order = out;
        for (size_t i = 0; i < order.size(); ++i) position[order[i]] = int32_t(i);
    }

    int peakLive(const std::vector<int32_t>& ord, std::vector<int32_t> left) const {
        int live = 0, peak = 0;
        for (int32_t v : ord) {
            peak = std::max(peak, ++live);
            for (int32_t k : distinctKids(g.nodes[v]))
                if (k >= 0 && !isConst(k) && --left[k] == 0) --live;
        }
        return peak;
    }

    int32_t lastUse(int32_t v) const { return uses[v].empty() ? -1 : uses[v].back(); }
    int32_t nextUse(int32_t v, int32_t i) const {
        auto it = std::upper_bound(uses[v].begin(), uses[v].end(), i);
        return it == uses[v].end() ? INT32_MAX : *it;
    }

    uint32_t spillBase() const { return 0; }
    Address slotAddr(int32_t slot) { return xword[rsp + spillBase() + 16 * uint32_t(slot)]; }

    Address constAddr(int32_t v) {
        const int32_t p = poolOffsetOf(g.nodes[v].bits);
        if (p >= 0) return xword[rcx + p];
        layout.usesConstants = true;
        return xword[r9 + consts.offsetOf(g.nodes[v].bits)];
    }

    bool inReg(int32_t v) const { return regOf[v] >= 0; }
    bool isConst(int32_t v) const { return g.nodes[v].op == IrOp::Const; }

    // The operand that holds v: a register, a stack slot or a constant row (a value in a general
    // register is moved to xmm15 first).
    template <class F>
    void withSrc(int32_t v, F f) {
        if (isConst(v)) { f(constAddr(v)); return; }
        if (regOf[v] >= 0) { f(Xmm(regOf[v])); return; }
        if (gprOf[v] >= 0) {
            c.movd(xmm15, Reg32(gprOf[v]));
            layout.regsUsed |= 1u << 15;
            f(xmm15);
            return;
        }
        f(slotAddr(slotOf[v]));
    }
    // Loads v into xmm register d.
    void loadXmm(const Xmm& d, int32_t v) {
        if (gprOf[v] >= 0) c.movd(d, Reg32(gprOf[v]));
        else withSrc(v, [&](const Operand& op) { c.movaps(d, op); });
    }

    void take(int r, int32_t v) {
        content[r] = v;
        regOf[v] = r;
        layout.regsUsed |= 1u << r;
    }
    void release(int32_t v) {
        if (regOf[v] >= 0) { content[regOf[v]] = -1; regOf[v] = -1; }
        if (gprOf[v] >= 0) { gprContent[gprOf[v]] = -1; gprOf[v] = -1; }
        if (slotOf[v] >= 0) { freeSlots.push_back(slotOf[v]); slotOf[v] = -1; }
    }

    int allocReg(int32_t i) {
        if (wantXmm0 >= 0) return 0;  // free: the last mask there was released at its blend
        // volatile registers first, so short routines save nothing
        for (int r = firstReg; r < kValueRegs; ++r)
            if (content[r] < 0) return r;
        int victim = -1;
        int32_t far = -1;
        for (int r = firstReg; r < kValueRegs; ++r) {
            const int32_t v = content[r];
            if (v == pinA || v == pinB || v == pinC) continue;
            const int32_t nu = nextUse(v, i);
            if (nu > far) { far = nu; victim = r; }
        }
        const int32_t v = content[victim];
        int32_t slot;
        if (!freeSlots.empty()) { slot = freeSlots.back(); freeSlots.pop_back(); }
        else { slot = int32_t(nextSlot++); layout.spillSlots = std::max(layout.spillSlots, nextSlot); }
        c.movaps(slotAddr(slot), Xmm(victim));
        slotOf[v] = slot;
        regOf[v] = -1;
        content[victim] = -1;
        return victim;
    }

    // Destination register for instruction i whose first operand is a: a's own register when a dies
    // here, else a fresh one loaded with a (when load is set).
    Xmm destFor(int32_t i, int32_t a, int32_t self, bool load) {
        if (a >= 0 && inReg(a) && lastUse(a) == i && wantXmm0 < 0) {
            const int r = regOf[a];
            regOf[a] = -1;
            if (slotOf[a] >= 0) { freeSlots.push_back(slotOf[a]); slotOf[a] = -1; }
            take(r, self);
            return Xmm(r);
        }
        const int r = allocReg(i);
        if (load && a >= 0) loadXmm(Xmm(r), a);
        take(r, self);
        return Xmm(r);
    }

    // --- scalar integer work in general registers, beside the vector work ---
    int freeGpr() const {
        for (int r : kGprs)
            if (gprContent[r] < 0) return r;
        return -1;
    }
    bool inGpr(int32_t v) const { return v >= 0 && gprOf[v] >= 0; }
    // Integer operations on lane 0 only go to a general register when an operand is already in one,
    // or when they start a chain (a product costs one transfer there and one pmuludq here).
    bool wantsGpr(int32_t i, const IrNode& n) const {
        if (!gprsAllowed || demand[order[i]] != 1) return false;
        const bool any = inGpr(n.a) || inGpr(n.b);
        switch (n.op) {
            case IrOp::AddI: case IrOp::SubI: return any;
            case IrOp::MulI: return true;
            case IrOp::ShlI: case IrOp::ShrI: case IrOp::SarI: return n.imm <= 31 && inGpr(n.a);
            case IrOp::And: case IrOp::Or: case IrOp::Xor:
                // bit operations also work on floats: only when no operand is in an xmm register
                return any && (inGpr(n.a) || isConst(n.a)) && (inGpr(n.b) || isConst(n.b));
            default: return false;
        }
    }
    void loadGprFrom(const Reg32& d, int32_t v) {
        if (isConst(v)) c.mov(d, g.nodes[v].bits[0]);
        else if (gprOf[v] >= 0) { if (gprOf[v] != d.getIdx()) c.mov(d, Reg32(gprOf[v])); }
        else if (regOf[v] >= 0) c.movd(d, Xmm(regOf[v]));
        else c.mov(d, dword[rsp + spillBase() + 16 * uint32_t(slotOf[v])]);
    }
    void gprInstruction(int32_t i, const IrNode& n) {
        const int32_t v = order[i];
        int32_t a = n.a, b = n.b;
        const bool commutes = n.op == IrOp::AddI || n.op == IrOp::MulI || n.op == IrOp::And || n.op == IrOp::Or ||
                              n.op == IrOp::Xor;
        auto diesInGpr = [&](int32_t x) { return x >= 0 && inGpr(x) && lastUse(x) == i; };
        if (commutes && b >= 0 && a != b && (isConst(a) || (!diesInGpr(a) && diesInGpr(b)))) std::swap(a, b);
        int r;
        const bool inPlace = diesInGpr(a);
        if (inPlace) {
            r = gprOf[a];
            gprOf[a] = -1;
        } else {
            r = freeGpr();
            if (!(n.op == IrOp::MulI && b >= 0 && isConst(b))) loadGprFrom(Reg32(r), a);
        }
        const bool square = b == a;
        gprContent[r] = v;
        gprOf[v] = r;
        layout.gprsUsed |= 1u << r;
        const Reg32 d(r);
        auto withGprSrc = [&](int32_t x, auto f) {
            if (square) f(d, false, 0);
            else if (isConst(x)) f(Operand(), true, g.nodes[x].bits[0]);
            else if (inGpr(x)) f(Reg32(gprOf[x]), false, 0);
            else { loadGprFrom(eax, x); f(eax, false, 0); }
        };
        switch (n.op) {
            case IrOp::ShlI: c.shl(d, n.imm); break;
            case IrOp::ShrI: c.shr(d, n.imm); break;
            case IrOp::SarI: c.sar(d, n.imm); break;
            case IrOp::MulI:
                if (isConst(b)) {
                    if (inPlace) c.imul(d, d, int32_t(g.nodes[b].bits[0]));
                    else if (inGpr(a)) c.imul(d, Reg32(gprOf[a]), int32_t(g.nodes[b].bits[0]));
                    else { loadGprFrom(d, a); c.imul(d, d, int32_t(g.nodes[b].bits[0])); }
                    break;
                }
                withGprSrc(b, [&](const Operand& s, bool, uint32_t) { c.imul(d, s); });
                break;
            default:
                withGprSrc(b, [&](const Operand& s, bool imm, uint32_t k) {
                    switch (n.op) {
                        case IrOp::AddI: if (imm) c.add(d, int32_t(k)); else c.add(d, s); break;
                        case IrOp::SubI: if (imm) c.sub(d, int32_t(k)); else c.sub(d, s); break;
                        case IrOp::And: if (imm) c.and_(d, int32_t(k)); else c.and_(d, s); break;
                        case IrOp::Or: if (imm) c.or_(d, int32_t(k)); else c.or_(d, s); break;
                        default: if (imm) c.xor_(d, int32_t(k)); else c.xor_(d, s); break;
                    }
                });
                break;
        }
    }

    void loadGpr(const Reg32& r, int32_t v) {
        if (isConst(v)) { c.mov(r, g.nodes[v].bits[0]); return; }
        if (inGpr(v)) { c.mov(r, Reg32(gprOf[v])); return; }
        if (inReg(v)) { c.movd(r, Xmm(regOf[v])); return; }
        c.mov(r, dword[rsp + spillBase() + 16 * uint32_t(slotOf[v])]);
    }

    void binary(const Xmm& d, IrOp op, const Operand& s, uint8_t imm) {
        switch (op) {
            case IrOp::AddF: c.addps(d, s); break;
            case IrOp::SubF: c.subps(d, s); break;
            case IrOp::MulF: c.mulps(d, s); break;
            case IrOp::DivF: c.divps(d, s); break;
            case IrOp::MinF: c.minps(d, s); break;
            case IrOp::MaxF: c.maxps(d, s); break;
            case IrOp::And: c.andps(d, s); break;
            case IrOp::Or: c.orps(d, s); break;
            case IrOp::Xor: c.xorps(d, s); break;
            case IrOp::AndNot: c.andnps(d, s); break;
            case IrOp::CmpEq: c.cmpeqps(d, s); break;
            case IrOp::CmpLt: c.cmpltps(d, s); break;
            case IrOp::CmpLe: c.cmpleps(d, s); break;
            case IrOp::CmpNeq: c.cmpneqps(d, s); break;
            case IrOp::AddI: c.paddd(d, s); break;
            case IrOp::SubI: c.psubd(d, s); break;
            case IrOp::MulI: c.pmuludq(d, s); break;
            case IrOp::CmpEqI: c.pcmpeqd(d, s); break;
            case IrOp::CmpGtI: c.pcmpgtd(d, s); break;
            case IrOp::Shufps: c.shufps(d, s, imm); break;
            default: break;
        }
    }

    void instruction(int32_t i) {
        const int32_t v = order[i];
        const IrNode& n = g.nodes[v];
        pinA = n.a;
        pinB = n.b;
        pinC = n.c;
        wantXmm0 = intoXmm0[v] ? v : -1;
        const bool lane0 = demand[v] == 1;
        if (wantXmm0 < 0 && wantsGpr(i, n) && freeGpr() >= 0) {
            gprInstruction(i, n);
        } else switch (n.op) {
            case IrOp::LoadSlot: {
                layout.usesVariables = true;
                const Xmm d = destFor(i, -1, v, false);
                const uint32_t off = 4u * n.aux;
                if (n.imm == 1) {
                    c.movss(d, dword[r8 + off]);
                    if (!lane0) c.shufps(d, d, 0);
                } else if (n.imm == 2) {
                    c.movq(d, qword[r8 + off]);
                } else if (n.imm == 3) {
                    c.movq(d, qword[r8 + off]);
                    c.movss(xmm15, dword[r8 + off + 8]);
                    layout.regsUsed |= 1u << 15;
                    c.shufps(d, xmm15, 0x04);
                } else {
                    c.movups(d, xword[r8 + off]);
                }
                break;
            }
            case IrOp::LoadCall: {
                const Xmm d = destFor(i, -1, v, false);
                c.movss(d, dword[rdx + n.aux]);
                if (!lane0) c.shufps(d, d, 0);
                break;
            }
            case IrOp::LoadView: {
                layout.usesVariables = true;
                const Xmm d = destFor(i, -1, v, false);
                c.mov(rax, qword[r8 + 4 * SlotImageViews]);
                c.movss(d, dword[rax + 64u * n.aux + n.imm]);
                if (!lane0) c.shufps(d, d, 0);
                break;
            }
            case IrOp::Sqrt: case IrOp::CvtI2F: case IrOp::CvtF2I: case IrOp::Pshufd: case IrOp::Floor: {
                // reads its operand before writing, so the destination may be any register
                const bool reuse = inReg(n.a) && lastUse(n.a) == i && wantXmm0 < 0;
                int32_t src = n.a;
                auto emit = [&](const Xmm& d, const Operand& s) {
                    switch (n.op) {
                        case IrOp::Sqrt: c.sqrtps(d, s); break;
                        case IrOp::CvtI2F: c.cvtdq2ps(d, s); break;
                        case IrOp::CvtF2I: c.cvttps2dq(d, s); break;
                        case IrOp::Floor: c.roundps(d, s, 9); c.addps(d, xword[rcx + PoolZero]); break;
                        default: c.pshufd(d, s, n.imm); break;
                    }
                };
                if (reuse) {
                    const Xmm d = destFor(i, n.a, v, false);
                    emit(d, d);
                } else {
                    const int r = allocReg(i);
                    withSrc(src, [&](const Operand& s) { emit(Xmm(r), s); });
                    take(r, v);
                }
                break;
            }
            case IrOp::ShlI: case IrOp::ShrI: case IrOp::SarI: {
                const Xmm d = destFor(i, n.a, v, true);
                if (n.op == IrOp::ShlI) c.pslld(d, n.imm);
                else if (n.op == IrOp::ShrI) c.psrld(d, n.imm);
                else c.psrad(d, n.imm);
                break;
            }
            case IrOp::ShlV: case IrOp::ShrV: case IrOp::SarV: {
                loadGpr(eax, n.b);
                c.and_(eax, 31);
                c.movd(xmm15, eax);
                layout.regsUsed |= 1u << 15;
                const Xmm d = destFor(i, n.a, v, true);
                if (n.op == IrOp::ShlV) c.pslld(d, xmm15);
                else if (n.op == IrOp::ShrV) c.psrld(d, xmm15);
                else c.psrad(d, xmm15);
                break;
            }
            case IrOp::Sample: sample(i, v, n); break;
            case IrOp::Blend: {
                // d = b, then the lanes whose mask sign is set take a
                if (regOf[n.c] != 0) loadXmm(xmm0, n.c);
                layout.regsUsed |= 1u;
                const Xmm d = destFor(i, n.b, v, true);
                if (n.a == n.b) break;
                withSrc(n.a, [&](const Operand& s) { c.blendvps(d, s); });
                break;
            }
            case IrOp::MulI:
                if (level == CpuLevel::Sse41 && !lane0) {
                    binaryOp(i, n, [&](const Xmm& d, const Operand& s) { c.pmulld(d, s); });
                } else {
                    binaryOp(i, n, [&](const Xmm& d, const Operand& s) { c.pmuludq(d, s); });
                    if (!lane0) c.pshufd(Xmm(regOf[v]), Xmm(regOf[v]), 0);
                }
                break;
            default: {
                // two-operand form: d = a; d op= b. The second operand's place is taken after the
                // destination is chosen (choosing may spill, though never a or b). For operations
                // whose operands commute bit for bit, a dying b takes the place of a living a,
                // which saves the copy.
                binaryOp(i, n, [&](const Xmm& d, const Operand& s) { binary(d, n.op, s, n.imm); });
                break;
            }
        }
        if (n.a >= 0 && !isConst(n.a) && lastUse(n.a) == i && n.a != v) release(n.a);
        if (n.b >= 0 && !isConst(n.b) && lastUse(n.b) == i && n.b != v) release(n.b);
        if (n.c >= 0 && !isConst(n.c) && lastUse(n.c) == i && n.c != v) release(n.c);
        pinA = pinB = pinC = -1;
        wantXmm0 = -1;
    }

    template <class F>
    void binaryOp(int32_t i, const IrNode& n, F emit) {
        const int32_t v = order[i];
        int32_t a = n.a, b = n.b;
        const bool commutes = n.op == IrOp::AddF || n.op == IrOp::MulF || n.op == IrOp::And ||
                              n.op == IrOp::Or || n.op == IrOp::Xor || n.op == IrOp::AddI ||
                              n.op == IrOp::MulI || n.op == IrOp::CmpEq || n.op == IrOp::CmpEqI ||
                              n.op == IrOp::CmpNeq;
        auto diesInReg = [&](int32_t x) { return x >= 0 && !isConst(x) && inReg(x) && lastUse(x) == i; };
        if (commutes && a != b && !diesInReg(a) && diesInReg(b)) std::swap(a, b);
        const Xmm d = destFor(i, a, v, true);
        if (b == a) emit(d, d);
        else withSrc(b, [&](const Operand& s) { emit(d, s); });
    }

    // Fetches one texel of input image n.aux at the wrapped integer position (a, b) from the tiled layout:
    // index = (y & ~15) * width + (x & ~3) * 16 + (y & 15) * 4 + (x & 3).
    void sample(int32_t i, int32_t v, const IrNode& n) {
        layout.usesVariables = layout.usesSample = true;
        const uint32_t view = 64u * n.aux;
        c.mov(r11, qword[r8 + 4 * SlotImageViews]);
        loadGpr(eax, n.a);
        loadGpr(r10d, n.b);
        c.and_(eax, dword[r11 + view + 0x20]);
        c.and_(r10d, dword[r11 + view + 0x24]);
        c.mov(esi, r10d);
        c.and_(esi, -16);
        c.mov(edi, esi);
        c.imul(esi, dword[r11 + view + 0x20]);
        c.add(esi, edi);                      // (y & ~15) * width
        c.mov(edi, eax);
        c.and_(edi, -4);
        c.shl(edi, 4);
        c.add(esi, edi);
        c.and_(r10d, 15);
        c.lea(esi, ptr[rsi + r10 * 4]);
        c.and_(eax, 3);
        c.add(esi, eax);
        c.mov(rax, qword[r11 + view]);
        const Xmm d = destFor(i, -1, v, false);
        if (n.imm == FormatRGBA8) {
            c.movd(d, dword[rax + rsi * 4]);
            c.punpcklbw(d, xword[rcx + PoolZero]);
            c.punpcklwd(d, xword[rcx + PoolZero]);
            c.cvtdq2ps(d, d);
            c.mulps(d, xword[rcx + PoolInv255]);
        } else {
            if (n.imm == FormatL8) c.movzx(eax, byte[rax + rsi]);
            else c.movzx(eax, word[rax + rsi * 2]);
            c.xorps(d, d);
            c.cvtsi2ss(d, eax);
            c.mulss(d, dword[rcx + (n.imm == FormatL8 ? PoolInv255 : PoolInv32767)]);
            c.shufps(d, d, 0);
            // (g, g, g, 1)
            c.movaps(xmm15, xword[rcx + PoolOne]);
            layout.regsUsed |= 1u << 15;
            c.shufps(xmm15, d, 0x00);
            c.shufps(d, xmm15, 0x20);
        }
    }

    void run() {
        linearize();
        // Frame: spill slots, saved xmm registers, saved general registers; entry rsp is 8 mod 16.
        const Layout& f = final ? *final : layout;
        uint32_t saved = 0;
        for (int r = 6; r < 16; ++r) if (f.regsUsed >> r & 1) ++saved;
        uint32_t gprSave = f.gprsUsed & kCalleeSavedGprs;
        if (f.usesSample) gprSave |= 1u << 6 | 1u << 7;
        const uint32_t gprArea = (uint32_t(__builtin_popcount(gprSave)) + 1) / 2;
        const uint32_t frame = 16 * (f.spillSlots + saved + gprArea) + 8;
        c.sub(rsp, frame);
        uint32_t at = 16 * f.spillSlots;
        for (int r = 6; r < 16; ++r)
            if (f.regsUsed >> r & 1) { c.movaps(xword[rsp + at], Xmm(r)); at += 16; }
        const uint32_t gprAt = at;
        for (int r = 0; r < 16; ++r)
            if (gprSave >> r & 1) { c.mov(qword[rsp + at], Reg64(r)); at += 8; }
        if (f.usesVariables) c.mov(r8, qword[rdx + 0x08]);
        if (f.usesConstants) c.mov(r9, qword[rdx + 0x00]);

        for (int32_t i = 0; i < int32_t(order.size()); ++i) instruction(i);

        if (g.root >= 0) {
            Xmm r = xmm15;
            if (inReg(g.root)) {
                r = Xmm(regOf[g.root]);
            } else if (inGpr(g.root)) {
                c.movd(xmm15, Reg32(gprOf[g.root]));
                layout.regsUsed |= 1u << 15;
            } else {
                c.movaps(xmm15, isConst(g.root) ? constAddr(g.root) : slotAddr(slotOf[g.root]));
                layout.regsUsed |= 1u << 15;
            }
            if (place == ResultPlace::AuxWord) {
                c.movss(dword[rdx + 0x10], r);
            } else {
                if (demand[g.root] == 1 && !isConst(g.root)) c.shufps(r, r, 0);
                c.movups(xword[rdx + 0x20], r);
            }
        }
        at = 16 * f.spillSlots;
        for (int r = 6; r < 16; ++r)
            if (f.regsUsed >> r & 1) { c.movaps(Xmm(r), xword[rsp + at]); at += 16; }
        at = gprAt;
        for (int r = 0; r < 16; ++r)
            if (gprSave >> r & 1) { c.mov(Reg64(r), qword[rsp + at]); at += 8; }
        c.add(rsp, frame);
        c.ret();
    }
};

}  // namespace

void emitRoutine(const IrGraph& graph, ConstantTable& constants, std::vector<uint8_t>& code, EmitStats* stats,
                 ResultPlace place, CpuLevel level) {
    // First pass: learn which registers, slots and pointers the routine needs; second pass: emit it
    // with the matching frame. The allocation is deterministic, so both passes make the same choices.
    // The bytes are copied out and never run from the assembler's buffer, so it stays read-write. No
    // operation emits more than 160 bytes.
    const size_t capacity = 4096 + 160 * graph.nodes.size();
    Layout first;
    {
        CodeGenerator gen(capacity, Xbyak::DontSetProtectRWE);
        Emitter e(graph, constants, gen, first, nullptr);
        e.place = place;
        e.level = level;
        e.firstReg = level == CpuLevel::Sse41 ? 1 : 0;
        e.run();
    }
    Layout second;
    CodeGenerator gen(capacity, Xbyak::DontSetProtectRWE);
    Emitter e(graph, constants, gen, second, &first);
    e.place = place;
    e.level = level;
    e.firstReg = level == CpuLevel::Sse41 ? 1 : 0;
    e.run();
    const uint8_t* p = gen.getCode();
    code.insert(code.end(), p, p + gen.getSize());
    if (stats) {
        stats->instructions = uint32_t(e.order.size());
        stats->spillSlots = first.spillSlots;
        uint32_t saved = 0;
        for (int r = 6; r < 16; ++r) if (first.regsUsed >> r & 1) ++saved;
        stats->savedXmm = saved;
    }
}

}  // namespace morva::authoring
