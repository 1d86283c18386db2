#!/usr/bin/env python3
"""What a user feels: `terraform apply` of 100 orv_environment against orv-local,
as a ratio to 100 of the host's built-in terraform_data (no plugin at all)
applied in the same run, round by round.

  apply_bench.py --plugin PATH --service PATH [--rounds N] [--count N]

Each round applies both configurations into empty states, A then B, and
destroys them afterwards (untimed). Prints each round's seconds and ratio,
then the medians.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "acceptance"))
import harness  # noqa: E402


def environments(count):
    return harness.configuration(*(harness.environment(f"bench{i}") for i in range(count)))


def builtin_data(count):
    return "".join(f'resource "terraform_data" "d{i}" {{\n  input = "bench-{i}"\n}}\n' for i in range(count))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--count", type=int, default=100)
    options = parser.parse_args()

    host, why = harness.find_host()
    if host is None:
        sys.exit(f"no host: {why}")
    harness.HOST, harness.PLUGIN, harness.SERVICE = host, os.path.abspath(options.plugin), os.path.abspath(options.service)
    harness.PROVIDER_VERSION = subprocess.run([harness.PLUGIN, "--version"], capture_output=True, text=True,
                                              check=True).stdout.split()[1]
    harness.WORK_DIR = tempfile.mkdtemp(prefix="apply-bench-")
    token, client_id = "bench-" + os.urandom(16).hex(), "bench-" + os.urandom(8).hex()
    service = harness.LocalService(harness.WORK_DIR, token, client_id, phase_seconds=0)
    try:
        cli_config = os.path.join(harness.WORK_DIR, "cli.tfrc")
        with open(cli_config, "w") as f:
            f.write(harness.mirror_configuration(harness.mirror_directory()))
        env = harness.clean_environment()
        env.update(TF_CLI_CONFIG_FILE=cli_config, TF_IN_AUTOMATION="1", TF_INPUT="0", ORV_URL=service.url,
                   ORV_TOKEN=token, ORV_CLIENT_ID=client_id)

        def workspace(name, text):
            path = os.path.join(harness.WORK_DIR, name)
            os.makedirs(path)
            with open(os.path.join(path, "main.tf"), "w") as f:
                f.write(text)
            subprocess.run([host, "init", "-input=false", "-no-color"], cwd=path, env=env, check=True,
                           capture_output=True)
            return path

        def timed(path, command):
            started = time.monotonic()
            done = subprocess.run([host, command, "-auto-approve", "-input=false", "-no-color"], cwd=path, env=env,
                                  capture_output=True, text=True)
            took = time.monotonic() - started
            if done.returncode != 0:
                sys.exit(f"{command} in {path} failed:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
            return took

        plugin_ws = workspace("orv", environments(options.count))
        builtin_ws = workspace("builtin", builtin_data(options.count))
        ratios, a_times, b_times = [], [], []
        for round_number in range(options.rounds + 1):  # the first round warms caches and is not counted
            a = timed(plugin_ws, "apply")
            b = timed(builtin_ws, "apply")
            timed(plugin_ws, "destroy")
            timed(builtin_ws, "destroy")
            if round_number == 0:
                continue
            a_times.append(a)
            b_times.append(b)
            ratios.append(a / b)
            print(f"round {round_number}: {options.count} orv_environment {a:.2f} s, "
                  f"{options.count} terraform_data {b:.2f} s, ratio {a / b:.2f}", flush=True)
        print(f"median: orv_environment {statistics.median(a_times):.2f} s, terraform_data "
              f"{statistics.median(b_times):.2f} s, ratio {statistics.median(ratios):.2f} "
              f"(min {min(ratios):.2f}, max {max(ratios):.2f})")
    finally:
        service.stop()
        shutil.rmtree(harness.WORK_DIR, ignore_errors=True)


if __name__ == "__main__":
    main()
