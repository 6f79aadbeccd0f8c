"""Type stubs of the extension module dmxusb (Enttec DMX USB PRO and OPEN DMX
USB interfaces: the stream, discovery, RDM and the network bridge)."""
import os
from types import TracebackType
from typing import Any, Callable, Dict, Iterator, List, Literal, Mapping, Optional, Sequence, Type, Union, overload

__version__: str

_Levels = Union[bytes, bytearray, memoryview, Sequence[int]]
_Kind = Literal["pro", "open"]
_InputMode = Literal["all", "changes", "off"]
_State = Literal["running", "lost", "stopped"]
_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Error(Exception):
    """The base of every dmxusb failure."""
    path: Optional[str]


class BadOptions(Error):
    """An option out of its range, or a kind other than "pro" and "open"."""
    text: str
    field: str


class RateTooHigh(Error):
    """OPEN DMX USB: the frame does not fit in 1 / rate."""
    text: str
    field: str
    most: int


class AlreadyOpen(Error):
    text: str
    errno: Optional[int]


class NoSuchNode(Error):
    text: str
    errno: Optional[int]


class PermissionDenied(Error):
    text: str
    errno: Optional[int]


class NotATerminal(Error):
    text: str
    errno: Optional[int]


class OpenFailed(Error):
    text: str
    errno: Optional[int]


class NoAnswer(Error):
    text: str
    errno: Optional[int]


class Busy(Error):
    """A node (or the bridge's address and port) that another program holds."""
    text: str
    errno: Optional[int]
    pid: Optional[int]
    holder: Optional[str]


class NoResources(Error):
    """Out of descriptors, memory or a thread."""
    text: str
    errno: Optional[int]


class BadConfig(Error):
    """A bridge configuration that cannot run; .field names the field."""
    field: Optional[str]
    errno: Optional[int]
    kind: str
    stopped: List[str]


class RdmError(Error):
    uid: Optional[str]
    pid: Optional[int]


class RdmNoResponse(RdmError): ...


class RdmNack(RdmError):
    reason: str
    nack_reason: int


class RdmIncomplete(Error):
    """A discovery that did not end complete; .found is what it found."""
    found: List[Dict[str, Any]]
    unresolved: List[Dict[str, str]]
    requests: int
    reason: str


class InputFrame:
    """One input message of a DMX USB PRO."""
    @property
    def sequence(self) -> int: ...
    @property
    def status(self) -> int: ...
    @property
    def start_code(self) -> int: ...
    @property
    def length(self) -> int: ...
    @property
    def slots(self) -> bytes: ...


class StreamStats:
    """The stream's counters."""
    @property
    def frames_sent(self) -> int: ...
    @property
    def late_frames(self) -> int: ...
    @property
    def worst_late_ns(self) -> int: ...
    @property
    def last_break_ns(self) -> int: ...
    @property
    def last_mab_ns(self) -> int: ...
    @property
    def reconnects(self) -> int: ...
    @property
    def reopen_failures(self) -> int: ...
    @property
    def lost_count(self) -> int: ...
    @property
    def input_frames(self) -> int: ...
    @property
    def resyncs(self) -> int: ...
    @property
    def policy(self) -> Literal["SCHED_FIFO", "SCHED_OTHER"]: ...
    @property
    def realtime_refused(self) -> bool: ...
    @property
    def low_latency(self) -> bool: ...


class Stream:
    """An interface kept lit by the library's own thread; slots 1 to 512."""
    def __init__(self, path: _Path, kind: _Kind = "pro", rate: int = 40, break_us: int = 176,
                 mab_us: int = 16, slots: int = 512, realtime: bool = False, reconnect: bool = True,
                 input: _InputMode = "all", output: bool = True, detect_ms: int = 1000) -> None: ...
    def open(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Stream": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> bool: ...
    @overload
    def __setitem__(self, slot: int, level: int) -> None: ...
    @overload
    def __setitem__(self, slot: slice, level: _Levels) -> None: ...
    @overload
    def __getitem__(self, slot: int) -> int: ...
    @overload
    def __getitem__(self, slot: slice) -> bytes: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[int]: ...
    def set(self, levels: Mapping[int, int]) -> None: ...
    def blackout(self) -> None: ...
    def fade(self, levels: Mapping[int, int], seconds: float) -> None: ...
    def wait_fades(self, timeout: Optional[float] = None) -> bool: ...
    @property
    def fading(self) -> bool: ...
    def wait_input(self, timeout: Optional[float] = None) -> Optional[InputFrame]: ...
    def on_input(self, fn: Optional[Callable[[InputFrame], Any]]) -> None: ...
    @property
    def callback_errors(self) -> int: ...
    @property
    def state(self) -> _State: ...
    @property
    def stats(self) -> StreamStats: ...
    @property
    def info(self) -> Optional[Dict[str, Any]]: ...
    @property
    def path(self) -> str: ...
    @property
    def kind(self) -> _Kind: ...


def list_interfaces(probe: bool = False, sysfs: Optional[str] = None,
                    dev: Optional[str] = None) -> List[Dict[str, Any]]: ...


class Rdm:
    """An RDM controller on a running DMX USB PRO stream."""
    def __init__(self, stream: Stream, wait_ms: int = 50) -> None: ...
    def discover(self, limit: Optional[float] = None, allow_incomplete: bool = False) -> List[Dict[str, Any]]: ...
    def get(self, uid: str, pid: Union[str, int]) -> Dict[str, Any]: ...
    def set(self, uid: str, pid: Union[str, int],
            value: Union[None, str, int, bool, bytes, bytearray, memoryview] = None) -> Dict[str, Any]: ...
    def identify(self, uid: str, on: bool) -> None: ...
    def address(self, uid: str, start: int) -> None: ...


class Bridge:
    """sACN and Art-Net from the network out through the interfaces."""
    def __init__(self, config: Mapping[str, Any]) -> None: ...
    def start(self) -> None: ...
    def reload(self, config: Mapping[str, Any]) -> None: ...
    def stop(self) -> None: ...
    def __enter__(self) -> "Bridge": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> bool: ...
    def events(self, timeout: Optional[float] = 0) -> List[Dict[str, Any]]: ...
    @property
    def events_dropped(self) -> int: ...
    @property
    def running(self) -> bool: ...
    @property
    def stats(self) -> Dict[str, Any]: ...


# Show has a property named bytes.
_Bytes = bytes


class Show:
    """A show file that `dmxusb record` made, read whole."""
    def __init__(self, path: _Path) -> None: ...
    @property
    def duration(self) -> float: ...
    @property
    def universes(self) -> List[Dict[str, Any]]: ...
    @property
    def changes(self) -> int: ...
    @property
    def bytes(self) -> int: ...
    @property
    def complete(self) -> bool: ...
    @property
    def cut_at_byte(self) -> Optional[int]: ...
    def __iter__(self) -> Iterator[tuple[float, int, _Bytes]]: ...


class Player:
    """A show file played out through interfaces on a thread of its own."""
    def __init__(self, path: _Path, outputs: Sequence[Union[None, str, tuple[_Kind, str]]],
                 loop: bool = False) -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def wait(self, timeout: Optional[float] = None) -> bool: ...
    @property
    def position(self) -> float: ...
    @property
    def loops(self) -> int: ...


_RecordSource = Union[tuple[Literal["dmxin"], _Path], tuple[Literal["sacn"], int],
                      tuple[Literal["artnet"], Union[str, int]]]


def record(path: _Path, sources: Sequence[_RecordSource], seconds: Optional[float], *,
           bind: str = "0.0.0.0", allow: Optional[Sequence[str]] = None,
           merge: Literal["htp", "ltp"] = "htp", loss: Literal["hold", "blackout"] = "hold",
           force: bool = False) -> Dict[str, Any]:
    """Records DMX into a show file as `dmxusb record` does. Each source is
    ("dmxin", node) a DMX USB PRO's DMX input, ("sacn", N) an sACN universe,
    or ("artnet", "NET.SUB.UNI" or a port-address); seconds None records until
    Ctrl-C. Returns file, duration_s, universes, changes and bytes."""
    ...
