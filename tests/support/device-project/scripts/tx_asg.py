#!/usr/bin/env python3
"""Starts a waveform on the TX board's signal generator (simulated: records the request)."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import asg_sim  # noqa: E402

WAVES = ("pulse", "square", "sine", "chirp", "custom")
NUMBER_FLAGS = (
    "--amp", "--amplitude", "--period", "--width", "--start-freq", "--end-freq", "--duration",
    "--dac-clk", "--trigger-width", "--delay", "--burst-spacing", "--frequency",
)


def main():
    asg_sim.record_request("tx_asg.py", sys.argv[1:])
    parser = argparse.ArgumentParser(prog="tx_asg.py", allow_abbrev=False)
    parser.add_argument("wave", choices=WAVES)
    for flag in NUMBER_FLAGS:
        parser.add_argument(flag, type=float)
    parser.add_argument("--burst", type=int)
    parser.add_argument("--samples", type=int)
    parser.add_argument("--oneshot", action="store_true")
    parser.add_argument("--file")
    args = parser.parse_args()
    if args.wave == "custom":
        if not args.file:
            parser.error("custom wave needs --file")
        if not os.path.isfile(args.file):
            print(f"tx_asg.py: waveform file not found: {args.file}", file=sys.stderr)
            return 1
    asg_sim.apply_faults("tx_asg.py")
    asg_sim.set_generator_register(asg_sim.ASG_CH1_RUNNING)
    settings = " ".join(f"{k}={v}" for k, v in sorted(vars(args).items()) if v not in (None, False) and k != "wave")
    print(f"ASG output started: wave={args.wave} {settings}".rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
