"""What the library raises. Every failure is an ArmError, so a caller that
only wants to know "did it work" catches one class."""


class ArmError(Exception):
    """The arm cannot be reached, did not answer in time, or sent bytes the
    protocol does not allow."""


class FrameError(ArmError):
    """The byte stream does not hold a frame the protocol allows."""


class ConnectionClosed(FrameError):
    """The arm closed the connection (possibly inside a frame)."""


class Refused(ArmError):
    """The arm answered a request with success false. `reason` is its error
    text (for example "not ready" before the arm has started), `answer` the
    whole answer message."""

    def __init__(self, request: str, reason: str, answer=None):
        super().__init__("%s refused: %s" % (request, reason))
        self.request = request
        self.reason = reason
        self.answer = answer
