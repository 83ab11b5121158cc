"""The serial benchmark's reference: the same round trip ("R0000" CR, answered by its echo)
done with pySerial. Mode "until" frames the answer by its CR with read_until, as a descriptor
does; mode "fixed" reads a known number of bytes, which only works when the answer's length is
known beforehand. Prints one JSON object per repetition: wall seconds and process CPU seconds of
the exchanges alone."""

import json
import resource
import sys
import time

import serial


def main():
    mode, exchanges, repetitions, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    request = b"R0000\r"
    if mode == "until":
        receive = lambda port: port.read_until(b"\r")
    else:
        receive = lambda port: port.read(len(request))
    with serial.Serial(path, 115200, stopbits=serial.STOPBITS_TWO, timeout=1.0, exclusive=True) as port:
        port.reset_input_buffer()
        for _ in range(repetitions):
            usage = resource.getrusage(resource.RUSAGE_SELF)
            cpu = usage.ru_utime + usage.ru_stime
            start = time.perf_counter()
            for _ in range(exchanges):
                port.write(request)
                if receive(port) != request:
                    sys.exit("pySerial: wrong or missing answer")
            wall = time.perf_counter() - start
            usage = resource.getrusage(resource.RUSAGE_SELF)
            cpu = usage.ru_utime + usage.ru_stime - cpu
            print(json.dumps({"exchanges": exchanges, "wall": wall, "cpu": cpu}), flush=True)


if __name__ == "__main__":
    main()
