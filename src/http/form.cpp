/*
 * Turns a request's query and body into lists of decoded name and value pairs. ReadForm parses the
 * query first, then lets the method and the Content-Type decide whether the body is read at all
 * and by which parser. Body pairs are gathered in a separate Form and moved into the answer only
 * when the whole body parsed, so a failed body leaves no partial list. Lookups scan the list in
 * order and hand out views or pointers into it, which hold only while the list is not changed.
 */
#include "http/form.hpp"

#include "http/body_reader.hpp"
#include "http/multipart.hpp"
#include "support/ascii.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include <utility>

namespace bx::http {

namespace {

// Percent-decoded with "+" as a blank; none when an escape is broken.
std::optional<std::string> FormDecode(std::string_view text) {
  // Most values (an OAuth2 assertion, a SAML message) hold neither: they decode to themselves.
  bool plain = true;
  for (char c : text) plain &= c != '%' && c != '+';
  // "abc" is copied here, while "a+b" and "a%20b" go on to the decoder and both give "a b".
  if (plain) return std::string(text);
  // Checks the escapes before decoding: "%4" or "%zz" fails here, and the caller keeps the raw
  // text with a mark.
  auto checked = boost::urls::make_pct_string_view(text);
  if (!checked) return std::nullopt;
  // The option turns "+" into a blank; a plus sign sent as "%2B" still decodes to "+".
  return checked->decode(boost::urls::encoding_opts(true));
}

// The media type of a Content-Type, without its parameters, in lower case.
std::string MediaType(const Request& req) {
  auto found = req.header.find(bhttp::field::content_type);
  // An empty type matches neither form type, so ReadForm leaves such a body unread.
  if (found == req.header.end()) return {};
  std::string_view value = found->value();
  return support::AsciiLower(support::TrimBlanks(value.substr(0, value.find(';'))));
}

std::string TooMany(std::string_view source, std::size_t max_fields) {
  return std::string(source) + " has more than " + std::to_string(max_fields) + " fields";
}

// The parts of a multipart body held in memory.
asio::awaitable<void> ReadParts(const std::string& text, std::string boundary, std::size_t max_fields, Form& form) {
  // The source only views text, so the caller must keep the string alive until this coroutine has
  // finished.
  MultipartReader reader(MemorySource(text), std::move(boundary));
  boost::system::error_code ec;
  std::size_t parts = 0;
  // A null part means either the normal end or a failure; ec tells them apart after the loop.
  while (const PartHeaders* part = co_await reader.NextPart(ec)) {
    // Counted before file parts are passed over, so they use up the limit too: with max_fields 2
    // the third part of either kind stops the form.
    if (++parts > max_fields) {
      form.error = FormError::too_many_fields;
      form.error_text = TooMany("form body", max_fields);
      co_return;
    }
    if (part->has_file_name) continue;  // skipped by the next NextPart
    FormField field;
    // Copied before ReadWhole, because reaching the end of the part can reset the headers that
    // part points to.
    field.name = part->form_name;
    // A part is shorter than the body that holds it, so this limit never cuts a value.
    field.value = co_await reader.ReadWhole(text.size(), ec);
    if (ec) break;
    form.body.Add(std::move(field));
  }
  if (ec != MultipartError::no_part) {
    form.error = FormError::malformed;
    form.error_text = ec.message();
  }
}

}  // namespace

std::optional<std::string_view> FormValues::First(std::string_view name) const {
  // With "a=%zz&a=1" the first pair is passed over and "1" is returned.
  for (const FormField& field : fields_)
    if (!field.name_broken && !field.value_broken && field.name == name) return std::string_view(field.value);
  return std::nullopt;
}

std::size_t FormValues::Count(std::string_view name) const {
  std::size_t count = 0;
  for (const FormField& field : fields_) count += !field.name_broken && field.name == name;
  return count;
}

std::vector<const FormField*> FormValues::All(std::string_view name) const {
  // The pointers refer to elements of fields_, so a later Add or Clear makes them invalid.
  std::vector<const FormField*> found;
  for (const FormField& field : fields_)
    if (!field.name_broken && field.name == name) found.push_back(&field);
  return found;
}

const FormField* FormValues::FirstBroken() const {
  for (const FormField& field : fields_)
    if (field.name_broken || field.value_broken) return &field;
  return nullptr;
}

std::optional<std::string_view> Form::Value(std::string_view name) const {
  // Asks Count, not First: with "a=%zz" in the body and "a=1" in the query the result is none, not
  // the query's "1".
  if (body.Count(name) > 0) return body.First(name);
  return query.First(name);
}

bool ParseUrlEncoded(std::string_view text, std::size_t max_fields, FormValues& into) {
  // Each pair that is not empty, in order.
  auto each_pair = [text](auto&& take) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('&');
      const std::string_view pair = rest.substr(0, end);
      // Without another "&" the rest is used up, which ends the loop; "a=1&&b=2" gives "a=1", an
      // empty pair and "b=2".
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (!pair.empty()) take(pair);
    }
  };
  std::size_t count = 0;
  each_pair([&count](std::string_view) { ++count; });
  // Counting in a first pass lets an overfull text be refused before anything is added; exactly
  // max_fields pairs still pass.
  if (count > max_fields) return false;
  each_pair([&into](std::string_view pair) {
    // "a=b=c" gives the name "a" and the value "b=c"; "=x" is a pair with an empty name.
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    std::optional<std::string> decoded_name = FormDecode(name);
    std::optional<std::string> decoded_value = FormDecode(value);
    FormField field;
    field.name_broken = !decoded_name;
    field.value_broken = !decoded_value;
    field.name = decoded_name ? std::move(*decoded_name) : std::string(name);
    field.value = decoded_value ? std::move(*decoded_value) : std::string(value);
    into.Add(std::move(field));
  });
  return true;
}

FormValues QueryValues(const Request& req, std::size_t max_fields) {
  FormValues values;
  if (!ParseUrlEncoded(req.query, max_fields, values)) values.Clear();
  return values;
}

asio::awaitable<Form> ReadForm(Request& req, FormLimits limits) {
  Form form;
  // This error does not end the read: the body is still taken and may fill form.body while
  // form.ok() is false.
  if (!ParseUrlEncoded(req.query, limits.max_fields, form.query)) {
    form.error = FormError::too_many_fields;
    form.error_text = TooMany("query", limits.max_fields);
  }

  const bhttp::verb method = req.method();
  if (method != bhttp::verb::post && method != bhttp::verb::put) co_return form;
  const std::string type = MediaType(req);
  std::optional<std::string> boundary;
  if (type == "application/x-www-form-urlencoded") {
    form.body_kind = FormBody::urlencoded;
  } else if (type == "multipart/form-data") {
    form.body_kind = FormBody::multipart;
    // The lookup cannot miss, since MediaType has just returned a type from this header.
    auto content_type = req.header.find(bhttp::field::content_type);
    boundary = MultipartBoundary(content_type->value());
  } else {
    co_return form;  // not a form: the body is left unread
  }

  BodyRead read = co_await ReadBody(req, limits.body_limit);
  FormError body_error = FormError::none;
  std::string body_error_text;
  Form parsed;
  if (!read.ok()) {
    body_error = read.error == BodyError::too_large ? FormError::too_large : FormError::read_failed;
    body_error_text = std::move(read.error_text);
  } else if (form.body_kind == FormBody::urlencoded) {
    if (!ParseUrlEncoded(read.body, limits.max_fields, parsed.body)) {
      body_error = FormError::too_many_fields;
      body_error_text = TooMany("form body", limits.max_fields);
    }
  } else if (!boundary) {
    // A missing or unusable boundary is reported only after the body was read, so a read error
    // takes precedence over it.
    body_error = FormError::malformed;
    body_error_text = make_error_code(MultipartError::not_multipart).message();
  } else {
    co_await ReadParts(read.body, std::move(*boundary), limits.max_fields, parsed);
    body_error = parsed.error;
    body_error_text = std::move(parsed.error_text);
  }
  if (body_error == FormError::none) {
    form.body = std::move(parsed.body);
  } else if (form.ok()) {
    form.error = body_error;
    form.error_text = std::move(body_error_text);
  }
  co_return form;
}

}  // namespace bx::http
