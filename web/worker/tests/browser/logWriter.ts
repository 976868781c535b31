// A worker that writes numbered commits to a file of an IndexedDB block store, for the page to kill it
// mid-write: it answers "kept N" once commit N is stored, and with `fold`, "written" once all are,
// before it folds the log ("folded" after).
import { IndexedDbBlocks } from "../../src/indexedDbBlocks.js";
import { LOG_PATH, loggedCommits } from "./loggedCommits.js";

onmessage = async (event: MessageEvent<{ name: string; commits: number; fold: boolean }>) => {
  const { name, commits, fold } = event.data;
  // No checkpoint of its own: one comes only when asked.
  const store = await IndexedDbBlocks.open(name, { logBytes: Infinity, idleMs: 2 ** 30 });
  await store.open(LOG_PATH, true);
  for (const [index, changes] of loggedCommits(commits).entries()) {
    await store.commit(LOG_PATH, [changes]);
    postMessage(`kept ${index + 1}`);
  }
  if (!fold) return;
  postMessage("written");
  await store.checkpoint(LOG_PATH);
  postMessage("folded");
};
