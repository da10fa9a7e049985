"""Shared part of the simulated TX scripts: request log, fault knobs, generator register."""
import datetime
import json
import mmap
import os
import struct
import sys

REQUEST_LOG = "/root/tx-commands.log"
FAULTS_FILE = "/root/boardsim-faults.env"
# Present only inside a simulated board, where /dev/mem is a plain file standing in for the FPGA.
SIMULATED_BOARD_MARKER = "/run/boardsim/board"
ASG_CTRL_ADDRESS = 0x40200000
ASG_CH1_RUNNING = 0x00000010


def record_request(script, argv):
    entry = {
        "time": datetime.datetime.now().isoformat(timespec="milliseconds"),
        "script": script,
        "argv": argv,
        "cwd": os.getcwd(),
    }
    with open(REQUEST_LOG, "a", encoding="utf-8") as log:
        log.write(json.dumps(entry) + "\n")


def faults():
    values = {}
    try:
        with open(FAULTS_FILE, encoding="utf-8") as f:
            for line in f:
                key, sep, value = line.rstrip("\n").partition("=")
                if sep and key.startswith("TX_SIM_"):
                    values[key] = value
    except FileNotFoundError:
        pass
    return values


def apply_faults(script):
    knobs = faults()
    delay_ms = knobs.get("TX_SIM_DELAY_MS", "")
    if delay_ms.isdigit():
        import time

        time.sleep(int(delay_ms) / 1000.0)
    if knobs.get("TX_SIM_FAIL", "") not in ("", "0"):
        print(f"{script}: simulated failure: signal generator not responding", file=sys.stderr)
        sys.exit(1)


def set_generator_register(value):
    """Writes the generator control word where the status probe reads it (simulated boards only)."""
    if not os.path.exists(SIMULATED_BOARD_MARKER):
        return
    with open("/dev/mem", "r+b", buffering=0) as mem:
        m = mmap.mmap(mem.fileno(), 4, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE, offset=ASG_CTRL_ADDRESS)
        m[:4] = struct.pack("<I", value)
        m.close()
