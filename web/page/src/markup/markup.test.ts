import { describe, expect, it } from "vitest";
import { buildAlbumData, parseAlbum } from "./album";
import { entitiesFromJson, MAX_ENTITIES, readEntities, withEntities, type MessageEntity } from "./entities";
import { buildCaptionEx, parseMarkup } from "./markup";
import { autoLinkParts, layoutRichText, safeLinkTarget } from "./richText";

const bt = "`";

describe("parseMarkup", () => {
  const cases: Array<[string, string, MessageEntity[]]> = [
    [
      "**a __b__**",
      "a b",
      [
        { type: "bold", offset: 0, length: 3 },
        { type: "italic", offset: 2, length: 1 },
      ],
    ],
    [
      `**a ${bt}b**${bt} c**`,
      "a b** c",
      [
        { type: "bold", offset: 0, length: 7 },
        { type: "code", offset: 2, length: 3 },
      ],
    ],
    ["\\*\\*x\\*\\*", "**x**", []],
    ["[a](b)", "a", [{ type: "link", offset: 0, length: 1, url: "b" }]],
    ["**", "**", []],
    ["****", "****", []],
    ["** open", "** open", []],
    [`${bt}a **b**${bt}`, "a **b**", [{ type: "code", offset: 0, length: 7 }]],
    [`${bt}${bt}${bt}x\\*${bt}${bt}${bt}`, "x\\*", [{ type: "pre", offset: 0, length: 3 }]],
    ["**a \\** b**", "a ** b", [{ type: "bold", offset: 0, length: 6 }]],
    ["[text]", "[text]", []],
    ["[text](", "[text](", []],
    ["[text]()", "[text]()", []],
    ["[text] (u)", "[text] (u)", []],
    ["[a [b] c](u)", "a [b] c", [{ type: "link", offset: 0, length: 7, url: "u" }]],
    ["[a](u(v))", "a", [{ type: "link", offset: 0, length: 1, url: "u(v)" }]],
    ["[a](u\\)v)", "a", [{ type: "link", offset: 0, length: 1, url: "u)v" }]],
    [
      "x [**b**](u) y",
      "x b y",
      [
        { type: "link", offset: 2, length: 1, url: "u" },
        { type: "bold", offset: 2, length: 1 },
      ],
    ],
    [
      "~~s~~ ||p|| __i__",
      "s p i",
      [
        { type: "strikethrough", offset: 0, length: 1 },
        { type: "spoiler", offset: 2, length: 1 },
        { type: "italic", offset: 4, length: 1 },
      ],
    ],
    ["\\q \\\\", "\\q \\", []],
    ["😀**😀**", "😀😀", [{ type: "bold", offset: 2, length: 2 }]],
  ];
  it.each(cases)("%j", (source, text, entities) => {
    expect(parseMarkup(source)).toEqual({ text, entities });
  });

  it("builds caption ex only for a non-empty caption", () => {
    expect(buildCaptionEx("")).toBe("");
    expect(buildCaptionEx("plain")).toBe('{"caption":"plain"}');
    expect(JSON.parse(buildCaptionEx("**b**"))).toEqual({
      caption: "b",
      caption_entities: [{ type: "bold", offset: 0, length: 1 }],
    });
  });
});

describe("stored entities", () => {
  it("reads tolerantly", () => {
    expect(
      readEntities([
        { type: "underline", offset: 1.9, length: 2.2 },
        { type: "link", offset: 0, length: 1, url: "https://x" },
        { type: "link", offset: 0, length: 1, url: 5 },
        { type: "bold", offset: 0, length: 0 },
        { type: "bold", length: 3 },
        { type: "bold", offset: "1", length: 3 },
        "junk",
        null,
      ]),
    ).toEqual([
      { type: "bold", offset: 1, length: 2 },
      { type: "link", offset: 0, length: 1, url: "https://x" },
      { type: "link", offset: 0, length: 1 },
    ]);
    expect(readEntities({ not: "an array" })).toEqual([]);
    expect(entitiesFromJson("not json")).toEqual([]);
    expect(
      entitiesFromJson('{"caption_entities":[{"type":"code","offset":0,"length":1}]}', "caption_entities"),
    ).toEqual([{ type: "code", offset: 0, length: 1 }]);
    const flood = Array.from({ length: 10_000 }, (_, i) => ({ type: "bold", offset: i, length: 1 }));
    expect(readEntities(flood)).toHaveLength(MAX_ENTITIES);
  });

  it("sets entities in an ex text, keeping other keys", () => {
    const entities: MessageEntity[] = [{ type: "bold", offset: 0, length: 1 }];
    expect(JSON.parse(withEntities('{"keep":1}', entities))).toEqual({ keep: 1, entities });
    expect(JSON.parse(withEntities("42", entities))).toEqual({ entities });
    expect(JSON.parse(withEntities(undefined, entities, "caption_entities"))).toEqual({
      caption_entities: entities,
    });
  });
});

describe("album", () => {
  const enc = { key: "k", noncePrefix: "n", segSize: 1048576, sha256: "s", size: 9 };

  it("round trips and reads items tolerantly", () => {
    const data = buildAlbumData([{ type: "image", url: "u1", enc, width: 10, height: 20 }], "cap", [
      { type: "bold", offset: 0, length: 3 },
    ]);
    expect(JSON.parse(data)).toEqual({
      customType: 930,
      data: {
        items: [{ type: "image", url: "u1", enc, width: 10, height: 20 }],
        caption: "cap",
        captionEx: '{"entities":[{"type":"bold","offset":0,"length":3}]}',
      },
    });
    expect(parseAlbum({ contentType: 110, customElem: { data } })).toEqual({
      items: [{ type: "image", url: "u1", enc, width: 10, height: 20 }],
      caption: "cap",
      entities: [{ type: "bold", offset: 0, length: 3 }],
    });
    expect(JSON.parse(buildAlbumData([{ type: "image", url: "u" }], "", []))).toEqual({
      customType: 930,
      data: { items: [{ type: "image", url: "u" }] },
    });

    const loose = JSON.stringify({
      customType: "930",
      data: {
        items: [
          { type: "gif", url: "g", width: "wide", enc: { ...enc, segSize: 0 }, cover: "" },
          { type: "video", url: "v", duration: 3, coverEnc: enc },
          { type: "image" },
          { type: "image", url: "" },
        ],
      },
    });
    expect(parseAlbum({ contentType: 110, customElem: { data: loose } })).toEqual({
      items: [
        { type: "image", url: "g" },
        { type: "video", url: "v", duration: 3, coverEnc: enc },
      ],
      caption: "",
      entities: [],
    });
  });

  it.each([
    ["no url anywhere", JSON.stringify({ customType: 930, data: { items: [{ type: "image" }] } })],
    ["another custom type", JSON.stringify({ customType: 931, data: { items: [{ url: "u" }] } })],
    ["not JSON", "{"],
  ])("is no album with %s", (_name, data) => {
    expect(parseAlbum({ contentType: 110, customElem: { data } })).toBeUndefined();
  });
});

describe("rich text layout", () => {
  it("splits overlapping entities into segments", () => {
    const segments = layoutRichText("0123456789", [
      { type: "bold", offset: 0, length: 5 },
      { type: "italic", offset: 3, length: 5 },
    ]);
    expect(segments.map((s) => [s.text, s.formats.map((f) => f.type)])).toEqual([
      ["012", ["bold"]],
      ["34", ["bold", "italic"]],
      ["567", ["italic"]],
      ["89", []],
    ]);
  });

  it("clamps entities to the text and drops empty ones", () => {
    const segments = layoutRichText("abc", [
      { type: "bold", offset: 1, length: 10 },
      { type: "italic", offset: 5, length: 2 },
    ]);
    expect(segments.map((s) => [s.text, s.formats.map((f) => f.type)])).toEqual([
      ["a", []],
      ["bc", ["bold"]],
    ]);
  });

  it("wraps innermost first with link outermost, and does not autolink inside links", () => {
    const text = "see https://a.example/x, ok";
    const [segment] = layoutRichText(text, [
      { type: "link", offset: 0, length: text.length, url: "https://b.example" },
      { type: "code", offset: 0, length: text.length },
      { type: "bold", offset: 0, length: text.length },
    ]);
    expect(segment!.formats.map((f) => f.type)).toEqual(["code", "bold", "link"]);
    expect(segment!.parts).toEqual([{ text }]);
    expect(autoLinkParts(text)).toEqual([
      { text: "see " },
      { text: "https://a.example/x,", href: "https://a.example/x," },
      { text: " ok" },
    ]);
  });

  it.each([
    ["https://x.example", true],
    ["http://x.example", true],
    ["mailto:a@b.example", true],
    ["javascript:alert(1)", false],
    ["JAVASCRIPT:alert(1)", false],
    ["data:text/html,<script>", false],
    ["b", false],
    ["tel:123", false],
  ])("link target %s opens: %s", (url, opens) => {
    expect(safeLinkTarget(url) !== undefined).toBe(opens);
  });
});
