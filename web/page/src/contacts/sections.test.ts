import { describe, expect, it } from "vitest";
import { firstOfSections, initialLetter, sectionsByLetter } from "./sections";

const letters = (keys: string[]) =>
  sectionsByLetter(keys, (key) => key).map((section) => `${section.letter}:${section.items.join(",")}`);

describe("initialLetter", () => {
  // Common surnames stand for the Han boundary table: each must land on its pinyin initial.
  it.each([
    ["bob", "B"],
    ["Alice", "A"],
    ["3d", "#"],
    ["", "#"],
    ["   ", "#"],
    ["éclair", "E"],
    ["_x", "#"],
    ["猫", "M"],
    ["吕", "L"],
    ["李", "L"],
    ["王", "W"],
    ["张", "Z"],
    ["陈", "C"],
    ["阿", "A"],
    ["欧", "O"],
    ["黄", "H"],
    ["蒋", "J"],
    ["孔", "K"],
    ["牛", "N"],
    ["彭", "P"],
    ["秦", "Q"],
    ["任", "R"],
    ["孙", "S"],
    ["唐", "T"],
    ["徐", "X"],
    ["杨", "Y"],
    ["冯", "F"],
    ["郭", "G"],
    ["白", "B"],
    ["邓", "D"],
    ["鄂", "E"],
  ])("%j → %s", (key, letter) => expect(initialLetter(key)).toBe(letter));
});

describe("sectionsByLetter", () => {
  it("orders sections by letter with '#' last although '3d' sorts first", () => {
    expect(letters(["bob", "Alice", "3d"])).toEqual(["A:Alice", "B:bob", "#:3d"]);
  });

  it("puts a Latin and a Chinese name of one initial into one section", () => {
    expect(letters(["Lin", "猫", "李", "Mia", "", "张"])).toEqual(["L:李,Lin", "M:猫,Mia", "Z:张", "#:"]);
  });
});

describe("firstOfSections", () => {
  it.each([
    [0, []],
    [1, ["A:Ada"]],
    [3, ["A:Ada,Al", "B:Bo"]],
    [9, ["A:Ada,Al", "B:Bo,Bu"]],
  ])("keeps the first %i items in their sections", (limit, expected) => {
    const sections = sectionsByLetter(["Bo", "Ada", "Bu", "Al"], (key) => key);
    expect(firstOfSections(sections, limit).map((s) => `${s.letter}:${s.items.join(",")}`)).toEqual(expected);
  });
});
