"""Host library of the quorbilant leader arm.

    from quorbilant import Arm
    with Arm.connect(base=8000) as arm:          # requests on BASE+7
        print(arm.get_id())
        with arm.states() as states:             # states on BASE+6
            for state in states:
                print(state.board_ms, state.angles, state.grip_held, state.stale)

Modules: client (requests), states (state stream, stale rule), timebase
(board clock against host clock), framing, messages (the compiled schema),
kinematics (the arm's model), follower (a simulated follower arm and its
environment for teleoperation), console (the board's command line over TCP),
cli (the armctl command line).
"""
from .client import Arm, RequestClient, ports, REQUEST_PORT, STATE_PORT
from .errors import ArmError, ConnectionClosed, FrameError, Refused
from .framing import FrameReader, encode_frame, read_frame, MAX_FRAME
from .messages import pb
from .states import (JOINT_NAMES, Health, MotorHealth, RenderedContact, State, StaleRule, StateStream,
                     StateSubscriber)
from .timebase import TimeBase

__all__ = ["Arm", "RequestClient", "ports", "REQUEST_PORT", "STATE_PORT", "ArmError", "ConnectionClosed",
           "FrameError", "Refused", "FrameReader", "encode_frame", "read_frame", "MAX_FRAME", "pb", "JOINT_NAMES", "Health", "MotorHealth", "RenderedContact", "State",
           "StaleRule", "StateStream", "StateSubscriber", "TimeBase"]
