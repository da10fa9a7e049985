#!/usr/bin/env python3
"""Stops the TX board's signal generator output (simulated: records the request)."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import asg_sim  # noqa: E402


def main():
    asg_sim.record_request("stop_asg_output.py", sys.argv[1:])
    parser = argparse.ArgumentParser(prog="stop_asg_output.py", allow_abbrev=False)
    parser.add_argument("--release", action="store_true", help="also release the outputs")
    args = parser.parse_args()
    asg_sim.apply_faults("stop_asg_output.py")
    asg_sim.set_generator_register(0)
    print("ASG output stopped" + (" and released" if args.release else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
