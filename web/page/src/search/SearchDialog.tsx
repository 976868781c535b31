import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import type { SearchHit } from "../chat/chat";
import { asRecord, asText, SessionType, type Conversation } from "../chat/records";
import { messageSummary, type TextContext } from "../chat/summary";
import { useTranslate } from "../i18n/locale";
import type { TextKey } from "../i18n/text";
import { browserTimers, type Timers } from "../time/timers";
import { Avatar } from "../ui/Avatar";
import { Dialog } from "../ui/Dialog";
import {
  isEmpty,
  NO_RESULTS,
  type ConversationHit,
  type SearchResults,
  type SearchTab,
} from "./globalSearch";
import { createLatestRun } from "./latestRun";
import { SearchField } from "./SearchField";

export const SEARCH_DELAY_MS = 250;

export interface SearchOpeners {
  openConversationWithUser(userID: string): Promise<Conversation>;
  openGroupConversation(groupID: string): Promise<Conversation>;
  openConversationOfHit(hit: SearchHit): Promise<Conversation>;
}

export interface SearchDialogProps {
  close(): void;
  openChat(conversation: Conversation): void;
  open: SearchOpeners;
  search(keyword: string): Promise<SearchResults>;
  context: TextContext;
  timers?: Pick<Timers, "setTimeout" | "clearTimeout">;
}

const TABS: ReadonlyArray<[SearchTab, TextKey]> = [
  ["all", "tab_all"],
  ["contacts", "tab_contacts"],
  ["groups", "tab_groups"],
  ["messages", "tab_messages"],
  ["files", "tab_files"],
];

const isGroupHit = (hit: ConversationHit) =>
  hit.conversationType === SessionType.group || hit.conversationType === SessionType.superGroup;

const fileNameOf = (hit: ConversationHit) => asText(asRecord(hit.messageList[0]?.fileElem)?.fileName);

interface RowProps {
  name: string;
  faceURL: string;
  group?: boolean;
  subtitle: string;
  choose(): void;
}

function ResultRow({ name, faceURL, group, subtitle, choose }: RowProps) {
  return (
    <li>
      <button class="result-row" onClick={choose}>
        <Avatar name={name} faceURL={faceURL} group={group} />
        <span class="result-text">
          <span class="result-title">{name}</span>
          <span class="result-subtitle">{subtitle}</span>
        </span>
      </button>
    </li>
  );
}

function Section(props: { title: string; shown: boolean; children: ComponentChildren[] }) {
  if (!props.shown || props.children.length === 0) return null;
  return (
    <section class="search-section">
      <h3 class="search-section-title">{props.title}</h3>
      <ul class="result-list">{props.children}</ul>
    </section>
  );
}

// Search over the local contacts, groups, messages and files, 250 ms after the last change.
export function SearchDialog(props: SearchDialogProps) {
  const t = useTranslate();
  const run = useMemo(() => createLatestRun(props.timers ?? browserTimers), []);
  const [keyword, setKeyword] = useState("");
  const [tab, setTab] = useState<SearchTab>("all");
  const [results, setResults] = useState<SearchResults>(NO_RESULTS);
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    const trimmed = keyword.trim();
    if (trimmed === "") {
      run.cancel();
      setResults(NO_RESULTS);
      setLoading(false);
      return;
    }
    setLoading(true);
    run.schedule(
      SEARCH_DELAY_MS,
      () => props.search(trimmed),
      (outcome) => {
        setLoading(false);
        setResults(outcome.ok ? outcome.value : NO_RESULTS);
      },
    );
  }, [keyword]);
  useEffect(() => () => run.cancel(), []);

  // A conversation that cannot be opened leaves the dialog as it is.
  const open = (opening: Promise<Conversation>) => {
    opening.then(
      (conversation) => {
        props.openChat(conversation);
        props.close();
      },
      () => undefined,
    );
  };
  const shows = (section: SearchTab) => tab === "all" || tab === section;
  const conversationRows = (hits: ConversationHit[], subtitle: (hit: ConversationHit) => string) =>
    hits.map((hit) => (
      <ResultRow
        key={hit.conversationID}
        name={hit.showName || hit.conversationID}
        faceURL={hit.faceURL}
        group={isGroupHit(hit)}
        subtitle={subtitle(hit)}
        choose={() => open(props.open.openConversationOfHit(hit))}
      />
    ));
  const matchesOr = (hit: ConversationHit, single: () => string) =>
    hit.messageCount > 1 ? `${hit.messageCount} ${t("match_count")}` : single();
  const summaryOf = (hit: ConversationHit) => {
    const first = hit.messageList[0];
    return first ? messageSummary(first, props.context) : "";
  };

  let body: ComponentChildren;
  if (keyword.trim() === "") body = <p class="dialog-note search-state">{t("search_hint")}</p>;
  else if (isEmpty(results, tab))
    body = <p class="dialog-note search-state">{loading ? "…" : t("no_results")}</p>;
  else
    body = (
      <>
        <Section title={t("tab_contacts")} shown={shows("contacts")}>
          {results.contacts.map((contact) => {
            const name = contact.remark || contact.nickname || contact.userID;
            return (
              <ResultRow
                key={contact.userID}
                name={name}
                faceURL={contact.faceURL}
                subtitle={`ID: ${contact.userID}`}
                choose={() => open(props.open.openConversationWithUser(contact.userID))}
              />
            );
          })}
        </Section>
        <Section title={t("tab_groups")} shown={shows("groups")}>
          {results.groups.map((group) => (
            <ResultRow
              key={group.groupID}
              name={group.groupName || group.groupID}
              faceURL={group.faceURL}
              group
              subtitle={`${group.memberCount} members`}
              choose={() => open(props.open.openGroupConversation(group.groupID))}
            />
          ))}
        </Section>
        <Section title={t("results_messages")} shown={shows("messages")}>
          {conversationRows(results.messages, (hit) => matchesOr(hit, () => summaryOf(hit)))}
        </Section>
        <Section title={t("results_files")} shown={shows("files")}>
          {conversationRows(results.files, (hit) => fileNameOf(hit) || matchesOr(hit, () => summaryOf(hit)))}
        </Section>
      </>
    );

  return (
    <Dialog title={t("search")} onClose={props.close} className="search-dialog">
      <SearchField value={keyword} placeholder={t("search_placeholder")} change={setKeyword} clearable />
      <div class="search-tabs" role="tablist">
        {TABS.map(([id, label]) => (
          <button
            key={id}
            role="tab"
            aria-selected={tab === id}
            class={`search-tab${tab === id ? " search-tab--active" : ""}`}
            onClick={() => setTab(id)}
          >
            {t(label)}
          </button>
        ))}
      </div>
      <div class="search-results">{body}</div>
    </Dialog>
  );
}
