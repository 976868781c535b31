import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

// The page's sources: every TypeScript file but the tests.
function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

describe("page sources", () => {
  // Texts from the network and from messages are only ever rendered as text.
  it("never insert text as HTML", () => {
    const offending = sources(__dirname).filter((path) =>
      /dangerouslySetInnerHTML|\.innerHTML|\.outerHTML|insertAdjacentHTML|document\.write|createContextualFragment/.test(
        readFileSync(path, "utf8"),
      ),
    );
    expect(offending).toEqual([]);
  });

  // Test doubles live beside the tests; the product bundle must never take one in.
  it("never import a test double or the test runner", () => {
    const imports = (path: string) =>
      [...readFileSync(path, "utf8").matchAll(/(?:from|import)\s*\(?\s*["']([^"']+)["']/g)].map(
        (found) => found[1],
      );
    const product = sources(__dirname).filter((path) => !/\.test-support\.tsx?$/.test(path));
    const offending = product.filter((path) =>
      imports(path).some((target) => /\.test-support$|\.test$|^vitest/.test(target ?? "")),
    );
    expect(offending).toEqual([]);
  });
});
