import type { ComponentChildren, CSSProperties, JSX } from "preact";
import { useState } from "preact/hooks";
import type { MessageEntity } from "./entities.ts";
import { autoLinkParts, layoutRichText, safeLinkTarget, type TextPart } from "./richText.ts";

export type RichTextStyle = "message" | "caption";

function Parts({ parts }: { parts: TextPart[] }): JSX.Element {
  return (
    <>
      {parts.map((part, i) => {
        const href = safeLinkTarget(part.href);
        return href ? (
          <a key={i} href={href} target="_blank" rel="noopener noreferrer">
            {part.text}
          </a>
        ) : (
          part.text
        );
      })}
    </>
  );
}

const BLOCK_STYLE: CSSProperties = { whiteSpace: "pre-wrap", overflowWrap: "anywhere" };

// Renders plain text with its formatting entities. Everything from the message goes in as text nodes.
export function RichText(props: {
  text: string;
  entities?: readonly MessageEntity[];
  style?: RichTextStyle;
}) {
  const [revealed, setRevealed] = useState<ReadonlySet<number>>(new Set());
  const className = `rich-text rich-text--${props.style ?? "message"}`;
  const segments = layoutRichText(props.text, props.entities ?? []);

  return (
    <span class={className} style={BLOCK_STYLE}>
      {segments.map((segment, i) => {
        let node: ComponentChildren = <Parts parts={segment.parts} />;
        for (const format of segment.formats) {
          switch (format.type) {
            case "code":
              node = <code class="rich-code">{node}</code>;
              break;
            case "pre":
              node = (
                <code class="rich-pre" style={{ display: "inline-block", whiteSpace: "pre" }}>
                  {node}
                </code>
              );
              break;
            case "bold":
              node = <strong>{node}</strong>;
              break;
            case "italic":
              node = <em>{node}</em>;
              break;
            case "strikethrough":
              node = <s>{node}</s>;
              break;
            case "spoiler":
              node = revealed.has(format.index) ? (
                <span class="rich-spoiler rich-spoiler--open">{node}</span>
              ) : (
                <span
                  class="rich-spoiler"
                  title="Click to reveal"
                  style={{ background: "currentColor", borderRadius: "3px", cursor: "pointer" }}
                  onClick={() => setRevealed((prev) => new Set(prev).add(format.index))}
                >
                  <span style={{ visibility: "hidden" }}>{node}</span>
                </span>
              );
              break;
            case "link": {
              const href = safeLinkTarget(format.url);
              if (href) {
                node = (
                  <a href={href} target="_blank" rel="noopener noreferrer">
                    {node}
                  </a>
                );
              }
              break;
            }
          }
        }
        return <span key={i}>{node}</span>;
      })}
    </span>
  );
}

// Text with only its bare web addresses linked.
export function AutoLink(props: { text: string }) {
  return <Parts parts={autoLinkParts(props.text)} />;
}
