// The drag torque path in drag mode: force requests with any doubles (NaN,
// infinities, huge values), the force-feedback scale, switch and type as the
// parameters may hold them, joint positions and velocities, a poisoned stored
// force, and control cycles, in the order the input gives. After every cycle:
// every torque command the axis set received is finite and within the drag
// torque limit; a refused force request left the stored force as it was.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake_axes.h"
#include "interpolator.h"
#include "torque_model.h"

namespace {

[[noreturn]] void fail(const char *what, double v)
{
    std::fprintf(stderr, "fuzz_drag_torque: %s (%g)\n", what, v);
    std::abort();
}

// The axis set: measured values the input sets, and a check on every torque
// command on its way to the motors.
class Axes final : public fixtures::FakeAxes {
public:
    Axes()
    {
        ff = true;
        scale = 0.2;
        type = 1;
    }

protected:
    void torqueCommanded(const DoubleVector &t) override
    {
        for (int i = 0; i < 6; i++) {
            if (!std::isfinite(t[i]))
                fail("torque command not finite", t[i]);
            if (std::fabs(t[i]) > TorqueModel::kDragTorqueLimit)
                fail("torque command beyond the limit", t[i]);
        }
    }
};

struct Reader {
    const uint8_t *p;
    size_t n, at = 0;
    bool more() const { return at < n; }
    uint8_t byte() { return at < n ? p[at++] : 0; }
    double number()
    {
        uint8_t b[8] = {};
        for (uint8_t &x : b)
            x = byte();
        double d;
        std::memcpy(&d, b, sizeof d);
        return d;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Axes axes;
    Interpolator ip(&axes);
    // Grip held, drag asked for: the drag machine reaches its torque state
    // within a few cycles and then commands the composed torque every cycle.
    ip.setGraspButtonInfo(false);
    ip.setDragMotion(true);

    Reader in{data, size};
    while (in.more()) {
        switch (in.byte() % 7) {
        case 0: { // a force request
            DoubleVector f(6, 0.0);
            for (int i = 0; i < 6; i++)
                f[i] = in.number();
            double before[3];
            for (int i = 0; i < 3; i++)
                before[i] = ip.force_feedback_[i];
            if (!ip.force_feedback_cmd(f)) {
                for (int i = 0; i < 3; i++)
                    if (std::memcmp(&before[i], &ip.force_feedback_.data[i], sizeof(double)) != 0)
                        fail("refused force request changed the stored force", ip.force_feedback_[i]);
            }
            break;
        }
        case 1:
            axes.scale = in.number();
            break;
        case 2:
            axes.ff = (in.byte() & 1) != 0;
            axes.type = int32_t(in.byte()) - 128;
            break;
        case 3: {
            const int j = in.byte() % 6;
            axes.pos[j] = in.number();
            axes.vel[j] = in.number();
            break;
        }
        case 4: { // a stored force poisoned behind the request's back
            const int j = in.byte() % 3;
            ip.force_feedback_[j] = in.number();
            break;
        }
        default: {
            const int n = in.byte() % 16 + 1;
            for (int k = 0; k < n; k++) {
                ip.interpolatorCallback();
                for (int i = 0; i < 6; i++)
                    if (!std::isfinite(ip.drag_tor_[i]))
                        fail("drag torque not finite", ip.drag_tor_[i]);
            }
            break;
        }
        }
    }
    // At least a few cycles on every input, so the torque state is reached.
    for (int k = 0; k < 8; k++)
        ip.interpolatorCallback();
    if (axes.torques == 0)
        fail("drag never commanded a torque", 0.0);
    return 0;
}
