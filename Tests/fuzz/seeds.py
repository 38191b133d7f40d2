#!/usr/bin/python3
"""Writes the hand-made seed inputs of the fuzz targets into
Tests/fuzz/corpus/<target>/seed-*: NaN, infinite and huge numbers in every
numeric field the targets take in, and the numbers that print back wrongly
with too few digits. The coverage-guided runs (make fuzz) add their own
finds beside them; both are kept in the tree and run by every test run.
Run it again after changing a target's input format."""

import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
NAN, INF = float("nan"), float("inf")
# Values no field may let through, and the edge of what one may take.
BAD = {"nan": NAN, "inf": INF, "-inf": -INF, "1e300": 1e300}


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def d(x):
    return struct.pack("<d", x)


# ---- fuzz_drag_torque: op byte, then its arguments (see the target) ----------
CYCLES = bytes([5, 15])  # 16 control cycles


def force_op(values):
    return bytes([0]) + b"".join(d(v) for v in values)


def drag_torque_seeds():
    on = bytes([2, 1, 128 + 1])  # force feedback on, rotated
    for bname, bad in BAD.items():
        for field in range(6):
            vals = [20.0, -15.0, 30.0, 0.0, 0.0, 0.0]
            vals[field] = bad
            write("fuzz_drag_torque", f"force{field}-{bname}",
                  on + CYCLES + force_op(vals) + CYCLES + force_op([0.0, 0.0, 40.0, 0, 0, 0]) + CYCLES)
        write("fuzz_drag_torque", f"scale-{bname}",
              on + force_op([0.0, 0.0, 40.0, 0, 0, 0]) + bytes([1]) + d(bad) + CYCLES)
        for j in range(3):
            write("fuzz_drag_torque", f"stored{j}-{bname}",
                  on + CYCLES + bytes([4, j]) + d(bad) + CYCLES + CYCLES)
        for j in range(6):
            write("fuzz_drag_torque", f"joint{j + 1}-{bname}",
                  on + CYCLES + bytes([3, j]) + d(bad) + d(0.0) + CYCLES)
    write("fuzz_drag_torque", "scale-max",
          on + force_op([0.0, 0.0, 1000.0, 0, 0, 0]) + bytes([1]) + d(1.7976931348623157e308) + CYCLES)


# ---- fuzz_pb_parse: mode byte, cut bytes, then frames of a length byte and
# that many payload bytes ----------------------------------------------------
def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def ld(tag, body):
    return bytes([tag]) + varint(len(body)) + body


def vector3(x, y, z):
    return b"\x09" + d(x) + b"\x11" + d(y) + b"\x19" + d(z)


def framed(*payloads, cuts=(0x40, 0x81)):
    out = bytes([len(cuts)]) + bytes(cuts)
    for p in payloads:
        assert len(p) < 0xFD
        out += bytes([len(p)]) + p
    return out


def pb_parse_seeds():
    hold = b"\x08\x03\x10\x01"
    for bname, bad in BAD.items():
        for field in range(6):
            v = [20.0, -15.0, 30.0, 0.1, 0.2, 0.3]
            v[field] = bad
            wrench = ld(0x12, vector3(*v[:3])) + ld(0x1A, vector3(*v[3:]))
            write("fuzz_pb_parse", f"force{field}-{bname}", framed(b"\x08\x05" + ld(0x22, wrench), hold))
            a = [0.1, -0.2, 0.3, 0.0, 0.5, -0.6]
            a[field] = bad
            angles = ld(0x0A, b"".join(d(x) for x in a))
            write("fuzz_pb_parse", f"angle{field}-{bname}", framed(b"\x08\x02" + ld(0x1A, angles), hold))
    for name, ts in {"neg": -1, "min": -(1 << 63), "max": (1 << 63) - 1}.items():
        write("fuzz_pb_parse", f"time-{name}", framed(b"\x08\x07\x30" + varint(ts), hold))
    # Prefixes cut at every byte: three frames, cuts after 1, 2 and 3 bytes.
    write("fuzz_pb_parse", "prefix-cuts", framed(hold, hold, hold, cuts=(1, 2, 3, 0x55, 0x56, 0x57)))


# ---- fuzz_param_text: mode byte 0, then the text as it is -------------------
DEFAULT = ('{"joints":[{"axis":0,"max":-6.28,"min":6.28}],"motors":[{"axis":0,"model":4340,"id":1,'
           '"mode":256,"master_id":113,"inverse":1,"kp":500,"kd":3}],"scale":0.2,"friction1":0.2,'
           '"friction2":-2,"force_type":1,"force_flag":0}')


def param_text_seeds():
    write("fuzz_param_text", "scale-dbl-max", b"\x00" + DEFAULT.replace('"scale":0.2', '"scale":1.7976931348623157e308').encode())
    write("fuzz_param_text", "friction1-17-digits",
          b"\x00" + DEFAULT.replace('"friction1":0.2', '"friction1":0.30000000000000004').encode())
    # JSON has no NaN; an overflowing exponent reads as an infinity.
    top = ["scale", "friction1", "friction2", "force_type", "force_flag"]
    motor = ["axis", "model", "id", "mode", "master_id", "inverse", "kp", "kd"]
    joint = ["axis", "max", "min"]
    for big in ("1e999", "-1e999"):
        for k in top:
            write("fuzz_param_text", f"{k}{big}", f'\x00{{"{k}":{big}}}'.encode())
        for k in motor:
            entry = '{"axis":1,"kp":250}'.replace('"axis":1', '"axis":1,"%s":%s' % (k, big))
            write("fuzz_param_text", f"motor-{k}{big}", f'\x00{{"motors":[{entry}]}}'.encode())
        for k in joint:
            entry = '{"axis":2,"max":1}'.replace('"axis":2', '"axis":2,"%s":%s' % (k, big))
            write("fuzz_param_text", f"joint-{k}{big}", f'\x00{{"joints":[{entry}]}}'.encode())


if __name__ == "__main__":
    assert math.isnan(NAN)
    drag_torque_seeds()
    pb_parse_seeds()
    param_text_seeds()
