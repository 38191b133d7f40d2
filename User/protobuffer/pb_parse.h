/*
 * Handling of the host's requests: one decoded request in, one answer out on
 * the request port. The message records are the generated ones, under the
 * names the protocol code uses.
 */
#ifndef PB_PARSE_H
#define PB_PARSE_H

#include <stdbool.h>
#include <stdint.h>

#include "arm_ctrl.pb.h"
#include "pb_encode.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef MainArmRequestMsg ReqPbStruct_Def;
typedef MainArmRespMsg RespPbStruct_Def;
typedef MainArmStates StatusPbStruct_Def;

/* Length of the identifier buffer and of the error text buffer. */
#define PB_UUID_STR_SIZE 64
#define PB_ERR_STR_SIZE 128

/* Acts on one request and sends exactly one answer with SendProto; a
 * refusal carries its reason in the answer's error text. Runs in
 * the thread of the server that received it and may block there (a pose
 * synchronisation until the move ends). The answer record is the call's
 * own, so requests handled on both servers at once keep their answers
 * apart. Always 0. */
int8_t ReqParseHandler(const ReqPbStruct_Def *request);

/* The request type of a payload that does not decode, when its field 1
 * can still be read (the fields before it well formed); false otherwise. */
bool ReqTypeOf(const uint8_t *data, uint16_t length, uint8_t *type);

/* Answers a payload that did not decode with a refusal ("the request does
 * not decode") when its type can be read: 0 then, -1 when it cannot (no
 * answer). */
int8_t ReqRefuseUndecodable(const uint8_t *data, uint16_t length);

/* Encode callback of every string the arm writes: *arg holds a pointer to a
 * NUL-terminated text, written without its terminator. False when the
 * stream refuses the bytes. */
bool encode_string(pb_ostream_t *stream, const pb_field_t *field, void *const *arg);

#ifdef __cplusplus
}
#endif

#endif
