// Fault plans on the file calls, shared by the stand-in's own calls and the Windows test
// build's import hooks: every call of an operation is counted, and the planned one fails.
#pragma once

namespace krlwin_internal {

class FaultPlans {
public:
    static constexpr int kOps = 3; // seek, read, write, as numbered by KrlwinFileOp

    // Counts one call of op and tells whether the plan wants it to fail.
    bool FailNow(int op) {
        Plan& plan = plans_[op];
        ++plan.calls;
        if (plan.failAt != 0 && plan.calls - plan.plannedAt == plan.failAt) {
            plan.failAt = 0;
            return true;
        }
        return false;
    }
    // The k-th call (from 1) of op, counted from now, fails; 0 clears the plan.
    void FailNth(int op, long k) {
        if (op < 0 || op >= kOps)
            return;
        plans_[op].failAt = k;
        plans_[op].plannedAt = plans_[op].calls;
    }
    long Calls(int op) const { return op >= 0 && op < kOps ? plans_[op].calls : 0; }
    void Reset() {
        for (Plan& plan : plans_)
            plan = Plan{};
    }

private:
    struct Plan {
        long calls = 0;  // calls since the last reset
        long failAt = 0; // 0: no fault planned; else the call, counted from when it was planned
        long plannedAt = 0;
    };
    Plan plans_[kOps];
};

} // namespace krlwin_internal
