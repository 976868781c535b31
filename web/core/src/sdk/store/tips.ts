// Reading a notification's tips: the JSON detail that a notification element carries in its content.
import type { LocalMessage } from "../convert.ts";

/** The tips of a notification message: its detail as an object, empty when unreadable. */
export function detailOf(msg: LocalMessage): Record<string, unknown> {
  try {
    const outer = JSON.parse(msg.content) as { detail?: unknown };
    const inner = typeof outer.detail === "string" ? (JSON.parse(outer.detail) as unknown) : outer;
    return typeof inner === "object" && inner !== null ? (inner as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/**
 * The detail text of a notification element; undefined when the content is not one (not JSON, not an
 * object, or a detail that is not text). A JSON null is an element without a detail.
 */
export function notificationDetail(content: string): string | undefined {
  let outer: unknown;
  try {
    outer = JSON.parse(content);
  } catch {
    return undefined;
  }
  if (outer === null) return "";
  if (typeof outer !== "object" || Array.isArray(outer)) return undefined;
  const detail = (outer as { detail?: unknown }).detail;
  if (detail === undefined || detail === null) return "";
  return typeof detail === "string" ? detail : undefined;
}
