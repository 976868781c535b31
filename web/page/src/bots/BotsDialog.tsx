import { useEffect, useMemo, useState } from "preact/hooks";
import type { Conversation } from "../chat/records";
import { errorText } from "../errorText";
import { useTranslate } from "../i18n/locale";
import { createLatestRun } from "../search/latestRun";
import { browserTimers, type Timers } from "../time/timers";
import { Avatar } from "../ui/Avatar";
import { Dialog } from "../ui/Dialog";
import { botApi, type BotApi, type BotRecord } from "./botApi";
import { SearchField } from "../search/SearchField";
import "./bots.css";

export const BOT_SEARCH_DELAY_MS = 250;

export interface BotsDialogProps {
  close(): void;
  openChat(conversation: Conversation): void;
  /** Opens (or makes) the one-to-one conversation with a user. */
  openConversationWithUser(userID: string): Promise<Conversation>;
  api?: Pick<BotApi, "featured" | "search">;
  timers?: Pick<Timers, "setTimeout" | "clearTimeout">;
}

const subtitleOf = (bot: BotRecord) => bot.about || bot.description || `@${bot.username}`;

// The bot directory: featured bots for an empty field, else a search 250 ms after the last change.
export function BotsDialog(props: BotsDialogProps) {
  const t = useTranslate();
  const api = props.api ?? botApi;
  const run = useMemo(() => createLatestRun(props.timers ?? browserTimers), []);
  const [keyword, setKeyword] = useState("");
  const [bots, setBots] = useState<BotRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");

  useEffect(() => {
    const trimmed = keyword.trim();
    setLoading(true);
    run.schedule(
      trimmed === "" ? 0 : BOT_SEARCH_DELAY_MS,
      () => (trimmed === "" ? api.featured() : api.search(trimmed)),
      (outcome) => {
        setLoading(false);
        setBots(outcome.ok ? outcome.value : []);
        setError(outcome.ok ? "" : errorText(outcome.error));
      },
    );
  }, [keyword]);
  useEffect(() => () => run.cancel(), []);

  const choose = (bot: BotRecord) => {
    props
      .openConversationWithUser(bot.botId)
      .then((conversation) => {
        props.openChat(conversation);
        props.close();
      })
      .catch((failure: unknown) => setError(errorText(failure)));
  };

  return (
    <Dialog title={t("bots")} onClose={props.close} className="bots-dialog">
      <SearchField value={keyword} placeholder={t("bots_search")} change={setKeyword} />
      {bots.length === 0 ? (
        <p class="dialog-note bots-state">{loading ? "…" : error || t("no_results")}</p>
      ) : (
        <>
          <ul class="result-list">
            {bots.map((bot) => (
              <li key={bot.botId}>
                <button class="result-row" onClick={() => choose(bot)}>
                  <Avatar name={bot.displayName || bot.username} faceURL={bot.avatarUrl} />
                  <span class="result-text">
                    <span class="result-title">
                      {bot.displayName || bot.username}
                      <span class="bot-tag">BOT</span>
                    </span>
                    <span class="result-subtitle">{subtitleOf(bot)}</span>
                  </span>
                </button>
              </li>
            ))}
          </ul>
          {error !== "" && <p class="dialog-error">{error}</p>}
        </>
      )}
    </Dialog>
  );
}
