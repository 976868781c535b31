#!/usr/bin/env python3
"""Seeds the decoder fuzzer with the messages of the official test vectors (one file per message)."""
import json
import shutil
import sys
from pathlib import Path

vectors, seeds, fresh = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
for folder in (seeds, fresh):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
fields = ["mls_welcome", "mls_group_info", "mls_key_package", "ratchet_tree", "public_message_application",
          "public_message_proposal", "public_message_commit", "private_message"]
for index, case in enumerate(json.loads(vectors.read_text())[:40]):
    for field in fields:
        (seeds / f"{index}-{field}").write_bytes(bytes.fromhex(case[field]))
