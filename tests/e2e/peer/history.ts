// The account's other device in the end-to-end test, doing what this client never does itself: it seals a
// history export (JSON on standard input) and uploads it, either as the account's chat backup under a
// recovery key or as a device transfer, in chunks, to the session and public key the desktop prepared.
// Prints {"ok": true} once the devserver took every part.
// Run from web/: npx tsx ../tests/e2e/peer/history.ts backup --user 1002 --api URL --key BASE64
//                npx tsx ../tests/e2e/peer/history.ts transfer --user 1002 --api URL --session ID --pubkey BASE64 --chunks 3
import { createHash } from "node:crypto";
import { text } from "node:stream/consumers";
import { noblePair } from "../../../web/core/src/e2ee/sealing.ts";
import {
  sealFor,
  sealWith,
} from "../../../web/core/src/e2ee/testing/sender.ts";
import { option } from "./options.ts";

const api = option("api");
const base64 = (bytes: Uint8Array) => Buffer.from(bytes).toString("base64");

// The phone's own IM token for the account, from the devserver's control API.
async function phoneToken(userID: string): Promise<string> {
  const answer = await fetch(`${api}/devserver/im/token`, {
    method: "POST",
    headers: {
      "x-devserver-secret": process.env.ZELQUIN_DEVSERVER_SECRET ?? "",
    },
    body: JSON.stringify({ userID, platformID: 1 }),
  });
  return ((await answer.json()) as { token: string }).token;
}

async function post(token: string, path: string, body: unknown): Promise<void> {
  const answer = await fetch(api + path, {
    method: "POST",
    headers: {
      token,
      operationID: `history-tool-${Date.now()}`,
      "content-type": "application/json",
    },
    body: JSON.stringify(body),
  });
  const reply = (await answer.json()) as { errCode: number; errMsg: string };
  if (reply.errCode !== 0)
    throw new Error(`${path}: ${reply.errCode} ${reply.errMsg}`);
}

async function main(): Promise<void> {
  const history = new TextEncoder().encode(await text(process.stdin));
  const token = await phoneToken(option("user"));
  if (process.argv[2] === "backup") {
    const key = Buffer.from(option("key"), "base64");
    const keyID = createHash("sha256").update(key).digest("hex").slice(0, 8);
    await post(token, "/e2ee/backup/put", {
      blob: base64(await sealWith(key, history)),
      keyID,
    });
  } else if (process.argv[2] === "transfer") {
    const sender = await noblePair();
    const sealed = await sealFor(
      sender,
      Buffer.from(option("pubkey"), "base64"),
      history,
    );
    const totalChunks = Number(option("chunks"));
    const size = Math.ceil(sealed.length / totalChunks);
    for (let chunkIndex = 0; chunkIndex < totalChunks; chunkIndex++) {
      await post(token, "/e2ee/transfer/upload", {
        sessionID: option("session"),
        chunkIndex,
        totalChunks,
        senderPubKey: base64(sender.publicKey),
        data: base64(
          sealed.subarray(chunkIndex * size, (chunkIndex + 1) * size),
        ),
      });
    }
  } else {
    throw new Error("backup or transfer");
  }
  process.stdout.write(`${JSON.stringify({ ok: true })}\n`);
}

main().catch((failure) => {
  process.stdout.write(
    `${JSON.stringify({ ok: false, error: String(failure) })}\n`,
  );
  process.exit(1);
});
