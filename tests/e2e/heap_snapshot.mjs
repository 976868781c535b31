// Heap snapshots of the program's page and its workers through WebKit's HTTP inspector server (the
// program started with WEBKIT_INSPECTOR_HTTP_SERVER=HOST:PORT); for bench_startup.py --heap-snapshots.
// Each snapshot is taken after a full collection, so it holds only what is still reachable.
//   node --experimental-websocket heap_snapshot.mjs HOST:PORT snapshot PREFIX
// writes PREFIX-page-<id>.json and PREFIX-worker-<id>.json, and prints one JSON line per target with the
// sizes by kind of cell (class name), largest first;
//   node --experimental-websocket heap_snapshot.mjs HOST:PORT evaluate EXPRESSION
// prints the JSON of what the expression (given `page`, the page's automation object) settles to.
// (The inspector server that WebDriver uses and this one cannot run in the same process.)
import { writeFileSync } from "node:fs";

const [host, mode, argument] = process.argv.slice(2);
const socket = new WebSocket(`ws://${host}/socket/1/1/WebPage`);
const waiting = new Map();
const pages = [];
const workers = [];
let lastId = 0;

// A message for a page goes inside Target.sendMessageToTarget, one for a worker inside the page's
// Worker.sendMessageToWorker.
function wrap(message, via) {
  if (via.workerId) {
    const params = { workerId: via.workerId, message: JSON.stringify(message) };
    return wrap(
      { id: ++lastId, method: "Worker.sendMessageToWorker", params },
      via.page,
    );
  }
  const params = { targetId: via.targetId, message: JSON.stringify(message) };
  return { id: ++lastId, method: "Target.sendMessageToTarget", params };
}

function send(method, via, params = {}) {
  const id = ++lastId;
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    socket.send(JSON.stringify(wrap({ id, method, params }, via)));
  });
}

function receive(message, page) {
  if (
    message.method === "Target.targetCreated" &&
    message.params.targetInfo.type === "page"
  )
    pages.push({ targetId: message.params.targetInfo.targetId });
  else if (message.method === "Target.dispatchMessageFromTarget")
    receive(JSON.parse(message.params.message), {
      targetId: message.params.targetId,
    });
  else if (message.method === "Worker.dispatchMessageFromWorker")
    receive(JSON.parse(message.params.message), page);
  else if (message.method === "Worker.workerCreated")
    workers.push({ workerId: message.params.workerId, page });
  else if (message.id !== undefined && waiting.has(message.id)) {
    waiting.get(message.id)(message);
    waiting.delete(message.id);
  }
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
socket.onmessage = (event) => receive(JSON.parse(event.data));
await new Promise((resolve, reject) => {
  socket.onopen = resolve;
  socket.onerror = reject;
});
for (let waited = 0; pages.length === 0 && waited < 5000; waited += 50)
  await pause(50);
if (mode === "evaluate") {
  const expression = `Promise.resolve().then(() => { const page = window.__zelquinAutomation; return ${argument}; })`;
  const evaluated = await send("Runtime.evaluate", pages[0], { expression });
  const settled = evaluated.result?.result?.objectId
    ? await send("Runtime.awaitPromise", pages[0], {
        promiseObjectId: evaluated.result.result.objectId,
        returnByValue: true,
      })
    : evaluated;
  const value = settled.error
    ? { error: settled.error.message }
    : { value: settled.result.result.value };
  socket.close();
  process.stdout.write(`${JSON.stringify(value)}\n`, () => process.exit(0));
} else {
  for (const page of pages) await send("Worker.enable", page);
  await pause(500);

  for (const [kind, via] of [
    ...pages.map((p) => ["page", p]),
    ...workers.map((w) => ["worker", w]),
  ]) {
    const answer = await send("Heap.snapshot", via);
    if (answer.error) {
      console.log(JSON.stringify({ kind, error: answer.error.message }));
      continue;
    }
    const data = answer.result.snapshotData;
    const name = `${argument}-${kind}-${String(via.workerId ?? via.targetId).replace(/[^\w-]/g, "_")}.json`;
    writeFileSync(name, data);
    const { nodes, nodeClassNames } = JSON.parse(data);
    const sizes = new Map();
    let total = 0;
    for (let i = 0; i < nodes.length; i += 4) {
      const cls = nodeClassNames[nodes[i + 2]];
      const [count, bytes] = sizes.get(cls) ?? [0, 0];
      sizes.set(cls, [count + 1, bytes + nodes[i + 1]]);
      total += nodes[i + 1];
    }
    const largest = [...sizes].sort((a, b) => b[1][1] - a[1][1]).slice(0, 15);
    console.log(
      JSON.stringify({
        kind,
        file: name,
        cells: nodes.length / 4,
        bytes: total,
        largest,
      }),
    );
  }
  socket.close();
}
