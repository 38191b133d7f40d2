/* Request handling: the facade, time and identity calls behind each request
 * type, and one answer per request. */
#include "pb_parse.h"

#include <math.h>
#include <string.h>

#include "elog.h"
#include "host_control.h"
#include "pb_decode.h"
#include "robot_wrap.h"
#include "pb_socket_wrapper.h"
#include "time_utils.h"
#include "uuid.h"

namespace {

/* Field number of the body member a request type carries; 0 when the type
 * takes none. */
pb_size_t expectedBody(uint8_t type)
{
    switch (type) {
    case MainArmClientRequestType_PostJointAngle:
        return MainArmRequestMsg_angle_tag;
    case MainArmClientRequestType_PostEnablePower:
        return MainArmRequestMsg_enablePower_tag;
    case MainArmClientRequestType_ForceFeedback:
        return MainArmRequestMsg_forceFeedback_tag;
    case MainArmClientRequestType_OpenForceFeedback:
        return MainArmRequestMsg_openForceFeedback_tag;
    case MainArmClientRequestType_PostContact:
        return MainArmRequestMsg_contact_tag;
    default:
        return 0;
    }
}

bool isKnownType(uint8_t type)
{
    return (type >= MainArmClientRequestType_GetMainArmId && type <= MainArmClientRequestType_ReleaseControl) ||
           type == MainArmClientRequestType_PostContact;
}

/* The type field is one byte that may hold any value up to 255 from the
 * wire, beyond the enumeration's range: moved as a byte, never loaded as the
 * enumeration type. */
uint8_t typeOf(const ReqPbStruct_Def *request)
{
    uint8_t type;
    static_assert(sizeof(request->RequestType) == 1, "one-byte request type");
    memcpy(&type, &request->RequestType, 1);
    return type;
}

/* The answer refuses with reason in its error field. */
void refuse(RespPbStruct_Def *resp, const char *reason)
{
    resp->which_RespBody = MainArmRespMsg_success_tag;
    resp->RespBody.success = false;
    resp->error.funcs.encode = encode_string;
    resp->error.arg = const_cast<char *>(reason);
}

/* Whether the arm holds (drag teaching off), as the states report it. */
bool armHolds()
{
    bool grip = false, holds = false, force = false;
    (void)GetRobotStatus(NULL, NULL, &grip, &holds, &force);
    return holds;
}

/* Whether the operator holds the grip (the states' gripSignal reads false
 * then). */
bool gripHeld()
{
    bool released = true, holds = false, force = false;
    (void)GetRobotStatus(NULL, NULL, &released, &holds, &force);
    return !released;
}

bool allFinite(const double *v, int n)
{
    for (int i = 0; i < n; i++) {
        if (!isfinite(v[i]))
            return false;
    }
    return true;
}

} // namespace

bool encode_string(pb_ostream_t *stream, const pb_field_t *field, void *const *arg)
{
    const char *text = (arg != NULL) ? (const char *)*arg : NULL;
    if (text == NULL)
        text = "";
    if (!pb_encode_tag_for_field(stream, field))
        return false;
    return pb_encode_string(stream, (const pb_byte_t *)text, strlen(text));
}

bool ReqTypeOf(const uint8_t *data, uint16_t length, uint8_t *type)
{
    pb_istream_t s = pb_istream_from_buffer(data, length);
    pb_wire_type_t wire;
    uint32_t tag;
    bool eof = false;

    while (pb_decode_tag(&s, &wire, &tag, &eof)) {
        if (tag == MainArmRequestMsg_RequestType_tag && wire == PB_WT_VARINT) {
            uint64_t v;
            if (!pb_decode_varint(&s, &v) || v > 255U)
                return false;
            *type = (uint8_t)v;
            return true;
        }
        if (!pb_skip_field(&s, wire))
            return false;
    }
    return false;
}

int8_t ReqRefuseUndecodable(const uint8_t *data, uint16_t length)
{
    RespPbStruct_Def resp;
    uint8_t type;

    if (!ReqTypeOf(data, length, &type))
        return -1;
    memset(&resp, 0, sizeof(resp));
    memcpy(&resp.RequestType, &type, 1);
    refuse(&resp, "the request does not decode");
    SendProto(MainArmRespMsg_fields, &resp);
    return 0;
}

/* Acts on a request of a known type with its expected body (or none) on the
 * started arm; fills the answer and returns the reason of a refusal, NULL
 * when the answer stands as filled. */
static const char *act(const ReqPbStruct_Def *request, uint8_t type, RespPbStruct_Def *resp, char *uuid_str)
{
    const pb_size_t which = request->which_RequestBody;
    double force_data[6];

    switch (type) {
    case MainArmClientRequestType_GetMainArmId:
        memset(uuid_str, 0, PB_UUID_STR_SIZE);
        GetUUID(uuid_str, PB_UUID_STR_SIZE);
        elog_i("CALL", "%s", uuid_str);
        resp->which_RespBody = MainArmRespMsg_id_tag;
        resp->RespBody.id.funcs.encode = encode_string;
        resp->RespBody.id.arg = uuid_str;
        return NULL;
    case MainArmClientRequestType_PostJointAngle: {
        const JointAngle &angle = request->RequestBody.angle;
        const int count = (which == MainArmRequestMsg_angle_tag) ? (int)angle.angle_count : 0;
        elog_i("CALL", "Sync Arm Pose. angle num:%d", count);
        if (count != 6)
            return "six joint angles needed";
        double target[6];
        memcpy(target, angle.angle, sizeof(target));
        if (!ArmDoSyncPos(target)) {
            /* The facade logs which joint and why. */
            return allFinite(target, 6) ? "the target is outside a joint's limits or was not reached"
                                        : "a joint target is not a finite number";
        }
        resp->RespBody.success = true;
        return NULL;
    }
    case MainArmClientRequestType_PostEnablePower: {
        const bool enable = (which == MainArmRequestMsg_enablePower_tag) && request->RequestBody.enablePower;
        elog_i("CALL", "ARM Enable %d", enable ? 1 : 0);
        if (!jointmotorEnable(enable))
            return "a motor was faulted or offline";
        /* Drag teaching is granted only while the grip is held: the arm
         * holding still after a release means it was not. */
        if (!enable && armHolds())
            return gripHeld() ? "drag teaching not entered" : "grip not held";
        resp->RespBody.success = true;
        return NULL;
    }
    case MainArmClientRequestType_MainArmInit:
        elog_i("CALL", "Arm init.");
        if (ArmCtrlInit() == 0)
            return "a motor was faulted or offline";
        resp->RespBody.success = true;
        return NULL;
    case MainArmClientRequestType_ForceFeedback: {
        memset(force_data, 0, sizeof(force_data));
        if (which == MainArmRequestMsg_forceFeedback_tag) {
            const Wrench &w = request->RequestBody.forceFeedback;
            force_data[0] = w.Force.x;
            force_data[1] = w.Force.y;
            force_data[2] = w.Force.z;
            force_data[3] = w.Torque.x;
            force_data[4] = w.Torque.y;
            force_data[5] = w.Torque.z;
        }
        /* The torque is not rendered, but a request carrying a NaN or an
         * infinity anywhere is not one to act on. */
        if (!allFinite(force_data, 6)) {
            elog_w("CALL", "force request refused: not a finite number");
            return "not a finite number";
        }
        if (!ForceFeedback(force_data))
            return "force above 1000 N";
        resp->RespBody.success = true;
        return NULL;
    }
    case MainArmClientRequestType_OpenForceFeedback: {
        const bool open = (which == MainArmRequestMsg_openForceFeedback_tag) && request->RequestBody.openForceFeedback;
        if (!OpenForceFeedback(open))
            return "not ready";
        resp->RespBody.success = true;
        return NULL;
    }
    case MainArmClientRequestType_PostContact: {
        /* A body left out reads as zeros: a zero normal, refused. */
        Contact c = Contact_init_zero;
        if (which == MainArmRequestMsg_contact_tag)
            c = request->RequestBody.contact;
        const double point[3] = {c.point.x, c.point.y, c.point.z};
        const double normal[3] = {c.normal.x, c.normal.y, c.normal.z};
        const char *why = ArmContact(point, normal, c.stiffness, c.damping, c.lifetime_ms);
        if (why != NULL)
            return why;
        resp->RespBody.success = true;
        return NULL;
    }
    case MainArmClientRequestType_SyncTime:
        /* A negative time would read as a date some 584 million years on. */
        if (request->timestamp < 0) {
            elog_w("CALL", "time %lld refused: before 1970", (long long)request->timestamp);
            return "time before 1970";
        }
        /* Success only for a time the board now keeps. */
        if (SetTimestamp((uint64_t)request->timestamp) != TS_SET)
            return "a time the calendar cannot hold (years 2000 to 2099)";
        resp->RespBody.success = true;
        return NULL;
    case MainArmClientRequestType_SetZero:
        if (!ArmSetHome())
            return "the motors did not confirm the zero";
        resp->RespBody.success = true;
        return NULL;
    case MainArmClientRequestType_ReleaseControl:
        if (!HostControlGiveUp(ReqCurrentHost()))
            return "another host has control";
        resp->RespBody.success = true;
        return NULL;
    default:
        return "unknown request type";
    }
}

/* Why the host of this request cannot have control now, or NULL when it
 * has it (taken or renewed). */
static const char *controlRefusal(void)
{
    /* Not logged: a refused teleoperation would log at its request rate. */
    if (!ArmHostMayTakeControl(ReqCurrentHostAddr()))
        return "this host may not take control";
    return HostControlTake(ReqCurrentHost()) ? NULL : "another host has control";
}

int8_t ReqParseHandler(const ReqPbStruct_Def *request)
{
    RespPbStruct_Def resp;
    char uuid_str[PB_UUID_STR_SIZE];
    const uint8_t type = typeOf(request);

    memset(&resp, 0, sizeof(resp));
    memcpy(&resp.RequestType, &type, 1);
    resp.which_RespBody = MainArmRespMsg_success_tag;
    resp.RespBody.success = false;

    const char *reason = NULL;
    const pb_size_t which = request->which_RequestBody;
    if (!IsArmStarted()) {
        reason = "not ready";
    } else if (!isKnownType(type)) {
        /* An unknown type, or a body that is not the one the type carries,
         * is refused without acting: reading one union member as another
         * would act on the wrong bytes. A body left out reads as zeros. */
        elog_w("CALL", "unknown request type %d", (int)type);
        reason = "unknown request type";
    } else if (which != 0 && which != expectedBody(type)) {
        elog_w("CALL", "request %d with body %d refused", (int)type, (int)which);
        reason = "the body is not the one this request type carries";
    } else if (HostControlNeeded(type, which == MainArmRequestMsg_enablePower_tag && request->RequestBody.enablePower) &&
               (reason = controlRefusal()) != NULL) {
        /* refused: this host may not take control, or another holds it */
    } else {
        reason = act(request, type, &resp, uuid_str);
    }
    if (reason != NULL)
        refuse(&resp, reason);
    SendProto(MainArmRespMsg_fields, &resp);
    return 0;
}
