// JSON answers leave out every zero-valued key, as the IM server's do.
export function omitZero(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(omitZero);
  if (value === null || typeof value !== "object") return value;
  const out: Record<string, unknown> = {};
  for (const [key, item] of Object.entries(value)) {
    if (item === undefined || item === null || item === 0 || item === false || item === "") continue;
    if (Array.isArray(item) && item.length === 0) continue;
    out[key] = omitZero(item);
  }
  return out;
}
