import { useEffect, useState } from "preact/hooks";
import { useTranslate } from "../i18n/locale";
import { botApi, type BotApi, type BotCommand } from "./botApi";
import "./bots.css";
import { shownCommands } from "./commands";

export interface BotBarProps {
  botId: string;
  hasMessages: boolean;
  draft: string;
  /** Clears the draft and sends the text as an ordinary text message. */
  send(text: string): void;
  api?: Pick<BotApi, "commands">;
}

// Above the composer in a bot's conversation: Start while the chat is empty, and the bot's commands.
export function BotBar({ botId, hasMessages, draft, send, api = botApi }: BotBarProps) {
  const t = useTranslate();
  const [commands, setCommands] = useState<BotCommand[]>([]);
  const [menuOpen, setMenuOpen] = useState(false);

  useEffect(() => {
    let current = true;
    setCommands([]);
    setMenuOpen(false);
    api
      .commands(botId)
      .then((list) => current && setCommands(list))
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [botId]);

  const shown = shownCommands(commands, draft, menuOpen);
  const choose = (entry: BotCommand) => {
    setMenuOpen(false);
    send(`/${entry.command}`);
  };
  if (hasMessages && commands.length === 0) return null;
  return (
    <div class="bot-bar">
      {shown.length > 0 && (
        <div class="bot-commands" role="listbox">
          {shown.map((entry) => (
            <button key={entry.command} class="bot-command" role="option" onClick={() => choose(entry)}>
              <span class="bot-command-name">/{entry.command}</span>
              <span class="bot-command-about">{entry.description}</span>
            </button>
          ))}
        </div>
      )}
      <div class="bot-bar-buttons">
        {commands.length > 0 && (
          <button class="bot-menu-button" aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
            ⌘ {t("bot_commands")}
          </button>
        )}
        {!hasMessages && (
          <button class="bot-start" onClick={() => send("/start")}>
            {t("bot_start")}
          </button>
        )}
      </div>
    </div>
  );
}
