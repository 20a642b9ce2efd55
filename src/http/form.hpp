// Form values of a request: the query string always, and the body of a POST or PUT sent as
// application/x-www-form-urlencoded or multipart/form-data. Each source keeps its pairs in the order sent, so a
// caller can take the first value of a name or count how often it came; a broken percent-escape marks its own
// pair and never fails the rest.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx::http {

// A form body above this is refused unless the caller gives its own limit: the forms posted to this server
// are a few KiB (an OAuth2 client assertion is at most 3000 bytes).
inline constexpr std::uint64_t kFormBodyLimit = 64 * 1024;
// Pairs (or parts) per source; more refuse the form, so a body of "&a&a&a..." cannot make a list of millions.
// HTML forms and OAuth2 or SAML posts carry a handful.
inline constexpr std::size_t kMaxFormFields = 1000;

struct FormLimits {
  std::uint64_t body_limit = kFormBodyLimit;
  std::size_t max_fields = kMaxFormFields;
};

struct FormField {
  std::string name;   // decoded, or as sent when name_broken
  std::string value;  // decoded, or as sent when value_broken
  bool name_broken = false;   // a "%" not followed by two hexadecimal digits
  bool value_broken = false;
};

// The pairs of one source. Names compare byte for byte.
class FormValues {
 public:
  // The first value of the name that decoded; a pair whose value is broken counts as absent here.
  std::optional<std::string_view> First(std::string_view name) const;
  // How many pairs of the name were sent, broken values included: for "exactly once" rules.
  std::size_t Count(std::string_view name) const;
  // Every pair of the name, in order.
  std::vector<const FormField*> All(std::string_view name) const;
  // The first pair with a broken name or value, or none.
  const FormField* FirstBroken() const;

  const std::vector<FormField>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void Add(FormField field) { fields_.push_back(std::move(field)); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<FormField> fields_;
};

enum class FormError {
  none,
  too_large,        // the body is above the limit (a Content-Length above it is refused before reading)
  read_failed,      // the connection failed, or the body broke off
  malformed,        // a multipart body that cannot be read
  too_many_fields,  // a source with more than max_fields pairs
};

// How the body was taken: not at all (another method or content type, or none sent), or as which form.
enum class FormBody { none, urlencoded, multipart };

struct Form {
  FormValues query;
  FormValues body;
  FormBody body_kind = FormBody::none;
  // A source that could not be read whole holds no pairs; error_text says why, fit for the log.
  FormError error = FormError::none;
  std::string error_text;

  bool ok() const { return error == FormError::none; }
  // The body's first value of the name if the body has the name at all, else the query's: a name in the body
  // hides the same name in the query.
  std::optional<std::string_view> Value(std::string_view name) const;
};

// application/x-www-form-urlencoded text (a query or a body): pairs split at "&" only, name and value at the
// first "=", both percent-decoded with "+" as a blank; a pair without "=" has an empty value, empty pairs are
// skipped. False, and nothing added, when there are more than max_fields pairs.
bool ParseUrlEncoded(std::string_view text, std::size_t max_fields, FormValues& into);

// The query's pairs alone, for handlers that read nothing else; a query with more than max_fields pairs
// gives none, so every parameter reads as missing.
FormValues QueryValues(const Request& req, std::size_t max_fields = kMaxFormFields);

// Reads the query and, for a POST or PUT of either form type, the whole body within the limit. In a multipart
// body a part with a file name is not a value: its bytes are passed over (the body limit covers them) and it
// still counts towards max_fields. A part's value is its bytes as sent, whatever its own Content-Type.
asio::awaitable<Form> ReadForm(Request& req, FormLimits limits = {});

}  // namespace bx::http
