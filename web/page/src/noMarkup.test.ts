import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

// Texts from the network and from messages are only ever rendered as text: no source file of the page
// hands a string to the HTML parser.
function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

describe("page sources", () => {
  it("never insert text as HTML", () => {
    const offending = sources(__dirname).filter((path) =>
      /dangerouslySetInnerHTML|\.innerHTML|\.outerHTML|insertAdjacentHTML|document\.write|createContextualFragment/.test(
        readFileSync(path, "utf8"),
      ),
    );
    expect(offending).toEqual([]);
  });
});
