/*
 * Chooses the Content-Type of a served asset. content_type_for first asks sniff_content_type,
 * which matches fixed magic numbers at set offsets and then tries looks_like_html. Only when
 * sniffing finds nothing, or the path ends in ".svg", is the path's extension mapped. Anything
 * still unmatched is served as "text/html".
 */
#include "app/content_type.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace zelquin::app {

namespace {

bool starts_with_at(std::string_view bytes, size_t offset, std::string_view magic) {
  // The size check comes first, so a short input is never read past its end. For example, 6 bytes
  // cannot match "ftyp" at offset 4.
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// Markup is recognised by its opening tag after optional blanks and a byte-order mark; the tag must end
// there (a blank or ">"), so "<header" is not "<head".
bool looks_like_html(std::string_view bytes) {
  // The byte-order mark is stripped before blanks are skipped, so blanks placed before the mark
  // leave it unstripped and no tag matches.
  if (starts_with_at(bytes, 0, "\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const auto first = bytes.find_first_not_of(" \t\r\n\f");
  if (first == std::string_view::npos) return false;
  bytes.remove_prefix(first);
  static constexpr std::string_view kTags[] = {"<!doctype html", "<html",  "<head",   "<body",
                                               "<script",        "<title", "<iframe", "<h1",
                                               "<div",           "<style", "<!--",    "<p"};
  for (const auto tag : kTags) {
    if (!starts_with_nocase(bytes, tag)) continue;
    // A comment opener counts as markup whatever follows it.
    if (tag == "<!--") return true;
    // Input that ends right after a matching tag is rejected at once, without trying the remaining
    // tags.
    if (bytes.size() == tag.size()) return false;
    const char next = bytes[tag.size()];
    // Only a blank or ">" may follow the tag, so "<p>" matches but "<pre" does not.
    if (next == ' ' || next == '>' || next == '\t' || next == '\n' || next == '\r') return true;
  }
  return false;
}

}  // namespace

std::string_view sniff_content_type(std::string_view bytes) {
  struct Magic {
    size_t offset;
    std::string_view bytes;
    std::string_view type;
  };
  // Entries containing zero bytes are built with explicit lengths, since a plain literal would end
  // at the first zero.
  static constexpr Magic kMagic[] = {
      {0, std::string_view("\0asm", 4), "application/wasm"},
      {0, "\xFF\xD8\xFF", "image/jpeg"},
      {0, "\x89PNG\r\n\x1A\n", "image/png"},
      {0, "GIF87a", "image/gif"},
      {0, "GIF89a", "image/gif"},
      {0, std::string_view("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
      {0, "wOFF", "font/woff"},
      {0, "wOF2", "font/woff2"},
      {0, "%PDF-", "application/pdf"},
      {0, "PK\x03\x04", "application/zip"},
      {0, "\x1F\x8B", "application/gzip"},
      {0, "OggS", "audio/ogg"},
      {0, "fLaC", "audio/x-flac"},
      {0, "ID3", "audio/mpeg"},
      {4, "ftyp", "video/mp4"},
      {0, "<?xml", "text/xml"},
  };
  for (const auto& magic : kMagic) {
    if (starts_with_at(bytes, magic.offset, magic.bytes)) return magic.type;
  }
  // WebP needs two separate checks, "RIFF" at offset 0 and "WEBP" at offset 8, so it is not a
  // table row.
  if (starts_with_at(bytes, 0, "RIFF") && starts_with_at(bytes, 8, "WEBP")) return "image/webp";
  if (looks_like_html(bytes)) return "text/html";
  return {};
}

std::string content_type_for(std::string_view path, std::string_view bytes) {
  // An SVG may open with an XML declaration, which the table would type as "text/xml". So ".svg"
  // paths skip sniffing and are typed by extension.
  const bool svg = path.size() >= 4 && path.substr(path.size() - 4) == ".svg";
  if (!svg) {
    const auto sniffed = sniff_content_type(bytes);
    if (!sniffed.empty() && sniffed != "text/plain") return std::string(sniffed);
  }
  const auto dot = path.rfind('.');
  // Without a dot the whole path is compared, which matches no entry and ends as "text/html".
  // Matching is case-sensitive, so ".CSS" also ends as "text/html".
  const auto extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const auto& [known, type] : kByExtension) {
    if (extension == known) return std::string(type);
  }
  // Unknown or missing extensions default to "text/html", which also covers extensionless routes
  // such as "/settings".
  return "text/html";
}

}  // namespace zelquin::app
