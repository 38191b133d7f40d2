// Parameter texts from the console or the flash: random bytes, the default
// text with random damage, and random entries inside "motors" and "joints".
// After every input: the parser gave back every kernel heap byte; a refused
// text changed nothing; every motor model is still one the driver knows; no
// number taken is NaN or infinite (nor printed for the record as null); and
// whatever was applied prints and reads back to the same parameters.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kernel_heap.h"
#include "robot_para.h"

namespace {

const char kDefault[] =
    "{\"joints\":[{\"axis\":0,\"max\":-6.28,\"min\":6.28},{\"axis\":5,\"max\":-6.28,\"min\":6.28}],\"motors\":[{"
    "\"axis\":0,\"model\":4340,\"id\":1,\"mode\":256,\"master_id\":113,\"inverse\":1,\"kp\":500,\"kd\":3},{\"axis\":"
    "3,\"model\":4310,\"id\":4,\"mode\":256,\"master_id\":116,\"inverse\":1,\"kp\":500,\"kd\":3}],\"scale\":0.2,"
    "\"friction1\":0.2,\"friction2\":-2,\"force_type\":1,\"force_flag\":0}";

[[noreturn]] void fail(const char *what, const std::string &text)
{
    std::fprintf(stderr, "fuzz_param_text: %s for input (%zu bytes): %.200s\n", what, text.size(), text.c_str());
    std::abort();
}

bool same(const RobotPara &a, const RobotPara &b)
{
    for (int i = 0; i < 6; i++) {
        const ServoInit_TypeDef &x = a.motor_paras[i], &y = b.motor_paras[i];
        if (a.axis_paras[i].max_joint_pos != b.axis_paras[i].max_joint_pos ||
            a.axis_paras[i].min_joint_pos != b.axis_paras[i].min_joint_pos || x.model != y.model || x.id != y.id ||
            x.mode != y.mode || x.master_id != y.master_id || x.inverse != y.inverse || x.kp != y.kp || x.kd != y.kd ||
            a.axis_paras[i].drag_damping != b.axis_paras[i].drag_damping)
            return false;
    }
    return a.robot_scale == b.robot_scale && a.force_feedback_flag == b.force_feedback_flag &&
           a.force_type == b.force_type && a.friction_para1 == b.friction_para1 &&
           a.friction_para2 == b.friction_para2 && a.drag_vmax == b.drag_vmax;
}

std::unique_ptr<RobotPara> fresh()
{
    std::unique_ptr<RobotPara> p(new RobotPara());
    p->axis_num = 6;
    p->loadDefault();
    return p;
}

std::string shape(const uint8_t *data, size_t size)
{
    if (size == 0) return std::string();
    const uint8_t mode = data[0] % 4;
    std::string raw(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (mode) {
    case 0:
        return raw;
    case 1: {  // the default text, bytes overwritten at positions the input picks
        std::string t = kDefault;
        for (size_t i = 0; i + 1 < raw.size(); i += 2) t[uint8_t(raw[i]) * 7 % t.size()] = raw[i + 1];
        return t;
    }
    case 2:
        return "{\"motors\":[" + raw + "],\"joints\":[" + raw + "]}";
    default: {  // the default text cut short or with input appended
        std::string t = kDefault;
        size_t cut = raw.empty() ? 0 : uint8_t(raw[0]) * 3 % (t.size() + 1);
        return t.substr(0, cut) + raw;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool hooked = false;
    if (!hooked) {
        cJSON_init();
        hooked = true;
    }
    std::string text = shape(data, size);
    if (text.size() > 65535) text.resize(65535);

    std::unique_ptr<RobotPara> p = fresh();
    std::unique_ptr<RobotPara> before(new RobotPara(*p));
    const size_t heap = xPortGetFreeHeapSize();

    // Exactly the text's bytes: nothing after them may be read.
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    std::memcpy(exact.get(), text.data(), text.size());
    bool ok = p->setParamStr(exact.get(), uint16_t(text.size()));

    if (xPortGetFreeHeapSize() != heap) fail("kernel heap not given back", text);
    if (!ok && !same(*p, *before)) fail("refused text changed the parameters", text);
    for (const ServoInit_TypeDef &m : p->motor_paras)
        if (m.model != 4310 && m.model != 4340 && m.model != 6006) fail("unsupported motor model taken", text);

    const double *values[] = {&p->robot_scale, &p->friction_para1, &p->friction_para2};
    for (const double *v : values)
        if (!std::isfinite(*v)) fail("a number that is not finite was taken", text);
    for (int i = 0; i < 6; i++)
        if (!std::isfinite(p->axis_paras[i].max_joint_pos) || !std::isfinite(p->axis_paras[i].min_joint_pos) ||
            !std::isfinite(p->motor_paras[i].kp) || !std::isfinite(p->motor_paras[i].kd))
            fail("a joint or motor number that is not finite was taken", text);

    char buf[4096];
    if (!p->getParamStr(buf, sizeof buf)) fail("applied parameters do not print", text);
    // What would be stored: the printer writes a non-finite number as null.
    if (std::strstr(buf, "null") != nullptr) fail("printed text holds a null number", buf);
    if (xPortGetFreeHeapSize() != heap) fail("printing kept heap", text);
    // Read back as a board loads it: the keys printed only when not their
    // default start from the defaults.
    std::unique_ptr<RobotPara> q = fresh();
    if (!q->setParamStr(buf, uint16_t(strlen(buf))) || !same(*p, *q)) fail("printed text does not read back", text);
    if (xPortGetFreeHeapSize() != heap) fail("reading back kept heap", text);
    return 0;
}
