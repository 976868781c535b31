#!/usr/bin/env python3
"""Three devices as three command-host processes: found a group, join by Welcome, exchange messages, add a
member through a staged change that survives a restart of its process, remove a member."""
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HOST = sys.argv[1]
home = tempfile.mkdtemp(prefix="zelquin-two-devices-")
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


class Device:
    def __init__(self, user):
        self.user = user
        self.start()
        self.call("e2ee_new", storagePath=f"{user}.mls")

    def start(self):
        # No session bus: the state key falls back as it does without a keyring; each device has its profile.
        env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"), "ZELQUIN_PROFILE": self.user,
               "PATH": os.environ.get("PATH", ""), "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"}
        self.process = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, env=env)

    def restart(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.start()
        self.call("e2ee_new", storagePath=f"{self.user}.mls")

    def call(self, command, **args):
        self.process.stdin.write(json.dumps({"cmd": command, "args": args}) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        if not answer["ok"]:
            raise RuntimeError(f"{self.user} {command}: {answer['error']}")
        return answer["value"]


def b64(text):
    return base64.b64encode(text.encode()).decode()


def byte_list(encoded):
    """A byte-string list: u32 LE count, then per item a u32 LE length and the bytes."""
    data = base64.b64decode(encoded)
    (count,), at, items = struct.unpack_from("<I", data, 0), 4, []
    for _ in range(count):
        (length,) = struct.unpack_from("<I", data, at)
        items.append(data[at + 4:at + 4 + length])
        at += 4 + length
    return items


def said(sender, receiver, group, text):
    outcome = receiver.call("e2ee_process", message=sender.call("e2ee_encrypt", groupId=group, plaintext=b64(text)))
    return outcome["kind"] == 1 and base64.b64decode(outcome["plaintext"]).decode() == text


devices = []
try:
    alice, bob, carol = (Device(user) for user in ("1001", "1002", "1003"))
    devices = [alice, bob, carol]
    for device in devices:
        device.call("e2ee_create_credential", userId=device.user, deviceId="desk-" + device.user)
    group = b64("sg_team#1")

    founded = alice.call("e2ee_group_create", groupId=group, keyPackages=bob.call("e2ee_generate_key_packages", n=1))
    check(base64.b64decode(bob.call("e2ee_group_from_welcome", welcome=founded["welcome"])) == b"sg_team#1",
          "Bob joins by the Welcome")
    check(said(alice, bob, group, "hello Bob") and said(bob, alice, group, "hello Alice"), "messages both ways")

    # Alice stages Carol's addition, restarts before the server's answer, then merges.
    staged = alice.call("e2ee_stage_change", groupId=group, keyPackages=carol.call("e2ee_generate_key_packages", n=1),
                        leafIndexes=[])
    commit, welcome, _group_info = byte_list(staged)
    alice.restart()
    check(alice.call("e2ee_has_staged", groupId=group) is True, "the staged change survives a restart")
    check(alice.call("e2ee_merge_staged", groupId=group) == 2, "merging it moves Alice to epoch 2")
    merged = bob.call("e2ee_process", message=base64.b64encode(commit).decode())
    check(merged["kind"] == 2 and merged["epoch"] == 2, "Bob follows the commit")
    carol.call("e2ee_group_from_welcome", welcome=base64.b64encode(welcome).decode())
    check(said(carol, bob, group, "hi all") and said(alice, carol, group, "welcome Carol"), "Carol talks with both")
    fingerprints = {device.call("e2ee_fingerprint", groupId=group) for device in devices}
    check(len(fingerprints) == 1, "every device shows the same fingerprint")

    # Alice removes Bob; Carol follows and they keep talking.
    members = alice.call("e2ee_group_members", groupId=group)
    removed = alice.call("e2ee_group_remove", groupId=group, leafIndexes=[1])
    check(carol.call("e2ee_process", message=removed)["epoch"] == 3, "Carol follows the removal")
    check(said(alice, carol, group, "just us"), "the remaining members still talk")
    check(alice.call("e2ee_group_members", groupId=group) != members, "the member list changed")
finally:
    for device in devices:
        device.process.kill()
    shutil.rmtree(home, ignore_errors=True)

print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)
