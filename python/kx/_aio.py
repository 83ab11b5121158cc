"""How the library thread's results and events reach a script's asyncio loop.

Each loop gets one channel: the library thread queues entries in it and wakes the loop through
a descriptor the loop watches, never taking the GIL; the loop's reader then settles futures and
feeds event streams on the loop's own thread, with the GIL held. Nothing here runs on the
library thread, so a callback or an event consumer may call back into kx freely.

^C under asyncio.run() (or an asyncio.Runner) cancels the main task, and the runner raises
KeyboardInterrupt once it has ended. A wait of the package that is cancelled that way, with a
SIGINT come since it began, first deactivates every device the script activated, as a blocking
wait does before raising KeyboardInterrupt; the deactivation blocks the loop meanwhile, for at
most a few seconds a device. Any other cancellation leaves the devices as they are. The SIGINTs
are counted by a signal handler that hands each one on to the one the interpreter installed, so
neither the loop nor the signal handlers that Python sees change.
"""

import asyncio
import collections
import contextlib
import functools
import itertools
import math
import typing
import weakref

from . import _kx

_tokens = itertools.count(1)
_dispatchers = weakref.WeakKeyDictionary()


class _Dispatcher:
    """The channel of one loop and what waits on its entries, by token. Loop thread."""

    def __init__(self, loop):
        self.channel = _kx._LoopChannel()
        self.targets = {}
        loop.add_reader(self.channel.fd, self._drain)

    def _drain(self):
        for token, produce in self.channel.take():
            target = self.targets.get(token)
            if target is not None:
                target(produce)


def dispatcher():
    """The running loop's dispatcher, made on first use."""
    loop = asyncio.get_running_loop()
    found = _dispatchers.get(loop)
    if found is None:
        found = _dispatchers[loop] = _Dispatcher(loop)
    return found


@contextlib.contextmanager
def interruptible():
    """Deactivates what the script activated when the block is cancelled by ^C."""
    before = _kx._interrupt_count()
    try:
        yield
    except asyncio.CancelledError:
        if _kx._interrupt_count() != before:
            _kx._interrupted()
        raise


_Parameters = typing.ParamSpec("_Parameters")
_Result = typing.TypeVar("_Result")


def interruptible_coroutine(
        function: typing.Callable[_Parameters, typing.Awaitable[_Result]]
) -> typing.Callable[_Parameters, typing.Coroutine[typing.Any, typing.Any, _Result]]:
    """A coroutine function whose whole wait is interruptible(); typed as the function, so that
    what a stream yields keeps its type."""
    @functools.wraps(function)
    async def guarded(*args: _Parameters.args, **kwargs: _Parameters.kwargs) -> _Result:
        with interruptible():
            return await function(*args, **kwargs)
    return guarded


@contextlib.contextmanager
def listening(arrive):
    """A token whose entries go to arrive(produce) on the loop while the block runs."""
    hub = dispatcher()
    token = next(_tokens)
    hub.targets[token] = arrive
    try:
        yield token
    finally:
        del hub.targets[token]


def wait_time(timeout):
    """A timeout as asyncio takes it: None (for ever) for None or inf; ValueError for NaN or a
    negative number, as the blocking forms raise."""
    if timeout is None:
        return None
    if isinstance(timeout, bool):
        raise TypeError("timeout takes a number of seconds or None")
    seconds = float(timeout)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError("timeout must be a number of seconds from 0 on, inf or None")
    return None if math.isinf(seconds) else seconds


async def wait(future, timeout, what):
    """Awaits the future, which lives on after a timeout; raises kx.TimeoutError."""
    timeout = wait_time(timeout)
    with interruptible():
        try:
            return await asyncio.wait_for(asyncio.shield(future), timeout)
        except asyncio.TimeoutError:
            raise _kx.TimeoutError(f"{what} did not complete within {timeout:g} s") from None


def _ignore(produce):
    pass


def _settle(future, produce):
    if future.done():
        return
    try:
        value = produce()
    except BaseException as error:  # the library's failure, as its kx exception
        future.set_exception(error)
    else:
        future.set_result(value)


async def run(start: typing.Callable[[typing.Any, int], typing.Any], timeout: float, what: str) -> typing.Any:
    """Awaits one result: start(channel, token) asks the library thread for it, and may return
    what stops the work (an object with close()), closed once the wait ends.

    Raises kx.TimeoutError when it has not come within timeout seconds; a result that comes
    after a timeout or a cancellation is dropped.
    """
    wait_time(timeout)  # refused before anything starts
    future = asyncio.get_running_loop().create_future()
    with listening(lambda produce: _settle(future, produce)) as token:
        work = start(dispatcher().channel, token)
        try:
            return await wait(future, timeout, what)
        finally:
            if work is not None:
                work.close()


_Event = typing.TypeVar("_Event")


class EventStream(typing.Generic[_Event]):
    """An asynchronous iterator over what the library reports, delivered on the loop.

    subscribe(channel, token) starts the reports and returns what ends them (an object with
    close()). With latest_only, an event that the consumer has not taken yet when the next one
    comes is dropped (frames); otherwise every event is kept in order. end(event) tells whether
    an event is the last one (it is still yielded). Made on the running loop, and the reports
    start before it is returned; use it in `async with` or call aclose() to stop them.
    """

    def __init__(self, subscribe, latest_only=False, end=None):
        self._subscribe = subscribe
        self._pending = collections.deque(maxlen=1 if latest_only else None)
        self._end = end
        self._ended = False
        self._waiter = None
        self._subscription = None
        self._hub = None
        self._token = None
        self._start()

    def _start(self):
        self._hub = dispatcher()
        self._token = next(_tokens)
        # Weakly: a stream dropped without aclose() ends its reports when it is collected.
        arrive = weakref.WeakMethod(self._arrive)
        self._hub.targets[self._token] = lambda produce: (arrive() or _ignore)(produce)
        self._subscription = self._subscribe(self._hub.channel, self._token)

    def _arrive(self, produce):
        if self._ended:
            return
        try:
            self._pending.append((produce(), None))
        except BaseException as error:
            self._pending.append((None, error))
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)

    def __aiter__(self) -> "EventStream[_Event]":
        return self

    @interruptible_coroutine
    async def __anext__(self) -> _Event:
        while not self._pending:
            if self._ended:
                raise StopAsyncIteration
            self._waiter = asyncio.get_running_loop().create_future()
            try:
                await self._waiter
            finally:
                self._waiter = None
        event, error = self._pending.popleft()
        if error is not None:
            await self.aclose()
            raise error
        if self._end is not None and self._end(event):
            await self.aclose()
        return event

    async def aclose(self) -> None:
        """Ends the reports; events not yet taken are still yielded, then iteration stops."""
        if self._ended:
            return
        self._ended = True
        if self._subscription is not None:
            self._subscription.close()
            self._subscription = None
        if self._hub is not None:
            self._hub.targets.pop(self._token, None)

    async def __aenter__(self) -> "EventStream[_Event]":
        return self

    async def __aexit__(self, *exc_info):
        await self.aclose()
