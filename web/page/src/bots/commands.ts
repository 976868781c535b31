import type { BotCommand } from "./botApi";

/** While the draft begins with "/": the commands that "/" + command begins with, whatever the case typed. */
export function commandSuggestions(commands: readonly BotCommand[], draft: string): BotCommand[] {
  if (!draft.startsWith("/")) return [];
  const typed = draft.toLowerCase();
  return commands.filter((entry) => `/${entry.command}`.startsWith(typed));
}

/** The list shown: every command while the menu is open, else the suggestions. */
export const shownCommands = (commands: readonly BotCommand[], draft: string, menuOpen: boolean) =>
  menuOpen ? [...commands] : commandSuggestions(commands, draft);
