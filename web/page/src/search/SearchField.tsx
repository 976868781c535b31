import "./search.css";

interface SearchFieldProps {
  value: string;
  placeholder: string;
  change(value: string): void;
  /** Offers "✕" to empty the field while it holds text. */
  clearable?: boolean;
}

// The text field at the top of the search and bot dialogs; it takes the focus when the dialog opens.
export function SearchField({ value, placeholder, change, clearable = false }: SearchFieldProps) {
  return (
    <div class="search-field">
      <input
        class="dialog-search"
        type="text"
        placeholder={placeholder}
        value={value}
        autoFocus
        onInput={(event) => change((event.target as HTMLInputElement).value)}
      />
      {clearable && value !== "" && (
        <button class="search-clear" title="Clear" onClick={() => change("")}>
          ✕
        </button>
      )}
    </div>
  );
}
