"""The arm's clock against the host's, from the state stream alone.

Each state carries the arm's wall-clock ms when it was sampled and gets a
host arrival time: arrival = board time + offset + delay, with delay >= 0.
The smallest (arrival - board) over a sliding window is the best estimate
of the offset (the least-delayed messages), and the slope of those minima
over time follows a clock that runs slightly fast or slow.

sync_ms() checks a time before it is sent to set the arm's clock."""
import collections
import datetime
import math
import time
from typing import Deque, Optional, Tuple, Union

# The times the arm's calendar holds, ms since 1970 UTC: the years 2000 to
# 2099. The arm refuses any other.
CALENDAR_FIRST_MS = 946684800000
CALENDAR_END_MS = 4102444800000
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def sync_ms(ms: Union[int, datetime.datetime, None] = None, unix_s: Optional[float] = None) -> int:
    """The time to set the arm's clock to, in ms since 1970 UTC: `ms` as
    given (whole milliseconds, or a timezone-aware datetime), `unix_s` in
    seconds (a float, as time.time() gives), or the host's clock now.
    ValueError, naming the unit, for a time outside the years 2000 to 2099
    the arm's calendar holds: a Unix time in seconds given as ms lands in
    1970 and is refused."""
    if ms is not None and unix_s is not None:
        raise ValueError("sync_time: give ms or unix_s, not both")
    if isinstance(ms, datetime.datetime):
        if ms.utcoffset() is None:
            raise ValueError("sync_time: the datetime %s has no time zone; give one, e.g. "
                             "datetime.now(timezone.utc)" % ms.isoformat())
        value, given = (ms - _EPOCH) // datetime.timedelta(milliseconds=1), "the datetime %s" % ms.isoformat()
        hint = ""
    elif unix_s is not None:
        if isinstance(unix_s, bool) or not math.isfinite(unix_s):
            raise ValueError("sync_time: unix_s=%r is not a time in seconds" % (unix_s,))
        value, given = round(unix_s * 1000), "unix_s=%r s" % (unix_s,)
        hint = "; a time in milliseconds goes in ms"
    elif ms is None:
        return int(time.time() * 1000)
    else:
        if isinstance(ms, bool) or int(ms) != ms:
            raise ValueError("sync_time: ms=%r is not a whole number of milliseconds" % (ms,))
        value, given = int(ms), "ms=%d ms" % int(ms)
        hint = "; a Unix time in seconds goes in unix_s="
    if not CALENDAR_FIRST_MS <= value < CALENDAR_END_MS:
        when = ""
        if -62135596800000 <= value < 253402300800000:   # years 1 to 9999
            when = " (%s UTC)" % (_EPOCH + datetime.timedelta(milliseconds=value)).strftime("%Y-%m-%d %H:%M:%S")
        raise ValueError("sync_time: %s is %s%s, outside the years 2000 to 2099 the arm's calendar holds%s"
                         % (given, "before" if value < CALENDAR_FIRST_MS else "after", when, hint))
    return value


class TimeBase:
    """Maps board ms to host seconds (time.time() scale) and back.

    window: seconds of states kept. Offsets are estimated over buckets of
    `bucket` seconds (one minimum each) so that drift shows as a slope."""

    def __init__(self, window: float = 30.0, bucket: float = 1.0):
        self.window = window
        self.bucket = bucket
        self._mins: Deque[Tuple[float, float]] = collections.deque()  # (bucket start host time, min offset)

    def add(self, board_ms: int, host_time: float) -> None:
        off = host_time - board_ms / 1000.0
        start = host_time - (host_time % self.bucket)
        if self._mins and self._mins[-1][0] == start:
            if off < self._mins[-1][1]:
                self._mins[-1] = (start, off)
        else:
            self._mins.append((start, off))
        while self._mins and self._mins[0][0] < host_time - self.window:
            self._mins.popleft()

    @property
    def ready(self) -> bool:
        return bool(self._mins)

    def _fit(self) -> Tuple[float, float, float]:
        """(t0, offset at t0, slope): least squares over the bucket minima."""
        if not self._mins:
            raise ValueError("no state seen yet: the time base has nothing to go on")
        n = len(self._mins)
        t0 = self._mins[-1][0]
        if n < 3:
            return t0, min(o for _, o in self._mins), 0.0
        ts = [t - t0 for t, _ in self._mins]
        os_ = [o for _, o in self._mins]
        mt, mo = sum(ts) / n, sum(os_) / n
        var = sum((t - mt) ** 2 for t in ts)
        slope = sum((t - mt) * (o - mo) for t, o in zip(ts, os_)) / var if var > 0 else 0.0
        return t0, mo - slope * mt, slope

    def offset(self, at_host: Optional[float] = None) -> float:
        """host seconds minus board seconds (at host time at_host)."""
        t0, o0, slope = self._fit()
        return o0 + slope * ((at_host if at_host is not None else t0) - t0)

    def board_to_host(self, board_ms: float) -> float:
        """The host time (time.time() scale) at which the arm's clock read
        board_ms."""
        t0, o0, slope = self._fit()
        # host = b + o0 + slope * (host - t0)  =>  host = (b + o0 - slope*t0) / (1 - slope)
        b = board_ms / 1000.0
        return (b + o0 - slope * t0) / (1.0 - slope)

    def host_to_board(self, host_time: float) -> float:
        """The arm's clock (ms) at host time host_time."""
        return (host_time - self.offset(host_time)) * 1000.0

    def delay(self, board_ms: int, host_time: float) -> float:
        """How late a state sampled at board_ms arrived at host_time, beyond
        the least delay seen (seconds)."""
        return host_time - self.board_to_host(board_ms)
