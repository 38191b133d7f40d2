/* Request handling: the facade, time and identity calls behind each request
 * type, and one answer per request. */
#include "pb_parse.h"

#include <math.h>
#include <string.h>

#include "elog.h"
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
    default:
        return 0;
    }
}

bool isKnownType(uint8_t type)
{
    return type >= MainArmClientRequestType_GetMainArmId && type <= MainArmClientRequestType_SetZero;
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

int8_t ReqParseHandler(const ReqPbStruct_Def *request)
{
    RespPbStruct_Def resp;
    char uuid_str[PB_UUID_STR_SIZE];
    char err_str[PB_ERR_STR_SIZE];
    double force_data[6];
    const uint8_t type = typeOf(request);

    memset(&resp, 0, sizeof(resp));
    memcpy(&resp.RequestType, &type, 1);
    resp.which_RespBody = MainArmRespMsg_success_tag;
    resp.RespBody.success = false;

    if (!IsArmStarted()) {
        strncpy(err_str, "not ready", sizeof(err_str));
        resp.error.funcs.encode = encode_string;
        resp.error.arg = err_str;
        SendProto(MainArmRespMsg_fields, &resp);
        return 0;
    }

    /* An unknown type, or a body that is not the one the type carries, is
     * refused without acting: reading one union member as another would
     * act on the wrong bytes. A body left out reads as zeros. */
    const pb_size_t which = request->which_RequestBody;
    if (!isKnownType(type)) {
        elog_w("CALL", "unknown request type %d", (int)type);
        SendProto(MainArmRespMsg_fields, &resp);
        return 0;
    }
    if (which != 0 && which != expectedBody(type)) {
        elog_w("CALL", "request %d with body %d refused", (int)type, (int)which);
        SendProto(MainArmRespMsg_fields, &resp);
        return 0;
    }

    switch (type) {
    case MainArmClientRequestType_GetMainArmId:
        memset(uuid_str, 0, sizeof(uuid_str));
        GetUUID(uuid_str, sizeof(uuid_str));
        elog_i("CALL", "%s", uuid_str);
        resp.which_RespBody = MainArmRespMsg_id_tag;
        resp.RespBody.id.funcs.encode = encode_string;
        resp.RespBody.id.arg = uuid_str;
        break;
    case MainArmClientRequestType_PostJointAngle: {
        const JointAngle &angle = request->RequestBody.angle;
        const int count = (which == MainArmRequestMsg_angle_tag) ? (int)angle.angle_count : 0;
        elog_i("CALL", "Sync Arm Pose. angle num:%d", count);
        if (count == 6) {
            double target[6];
            memcpy(target, angle.angle, sizeof(target));
            resp.RespBody.success = ArmDoSyncPos(target);
        }
        break;
    }
    case MainArmClientRequestType_PostEnablePower: {
        const bool enable = (which == MainArmRequestMsg_enablePower_tag) && request->RequestBody.enablePower;
        elog_i("CALL", "ARM Enable %d", enable ? 1 : 0);
        resp.RespBody.success = jointmotorEnable(enable);
        break;
    }
    case MainArmClientRequestType_MainArmInit:
        elog_i("CALL", "Arm init.");
        resp.RespBody.success = ArmCtrlInit() != 0;
        break;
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
            break;
        }
        resp.RespBody.success = ForceFeedback(force_data);
        break;
    }
    case MainArmClientRequestType_OpenForceFeedback: {
        const bool open = (which == MainArmRequestMsg_openForceFeedback_tag) && request->RequestBody.openForceFeedback;
        resp.RespBody.success = OpenForceFeedback(open);
        break;
    }
    case MainArmClientRequestType_SyncTime:
        /* A negative time would read as a date some 584 million years on. */
        if (request->timestamp < 0) {
            elog_w("CALL", "time %lld refused: before 1970", (long long)request->timestamp);
            break;
        }
        /* Success only for a time the board now keeps. */
        resp.RespBody.success = SetTimestamp((uint64_t)request->timestamp) == TS_SET;
        break;
    case MainArmClientRequestType_SetZero:
        resp.RespBody.success = ArmSetHome();
        break;
    default:
        break;
    }

    SendProto(MainArmRespMsg_fields, &resp);
    return 0;
}
