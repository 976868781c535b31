export function Spinner() {
  return <div class="spinner" role="progressbar" aria-busy="true" />;
}
