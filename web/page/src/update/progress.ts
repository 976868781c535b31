// How the update dialog shows download progress.

// Bytes as megabytes with one decimal, e.g. "12.3 MB".
export function megabytes(bytes: number): string {
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

// Percent of the bar to fill, or null for an indeterminate bar when the total is unknown.
export function progressPercent(downloaded: number, total: number): number | null {
  return total > 0 ? Math.min(100, (downloaded / total) * 100) : null;
}

// "12.3 MB / 45.0 MB" when the total is known, else the downloaded amount alone.
export function progressAmount(downloaded: number, total: number): string {
  return total > 0 ? `${megabytes(downloaded)} / ${megabytes(total)}` : megabytes(downloaded);
}
