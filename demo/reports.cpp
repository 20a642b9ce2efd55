/*
 * Builds the demonstration's two sample reports in memory, each a layout read from disk paired
 * with CSV text. Member takes strings out of the client records and Field makes them fit for CSV,
 * so MakeReports only has to join columns and rows. The visit rows are computed from the row
 * number and the clients alone, so the same clients give the same text in every run.
 */
#include "reports.hpp"

#include <boost/json/object.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bx::demo {

namespace {

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A CSV field (RFC 4180): quoted when it holds a comma, a quote or a line break.
std::string Field(std::string_view text) {
  // Inner quotes are doubled, so Meeting "kick-off" comes out as "Meeting ""kick-off""".
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string Member(const boost::json::value& client, std::string_view key) {
  // A missing or non-string member becomes an empty field, so the row keeps its number of columns.
  const auto* v = client.as_object().if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

std::map<std::string, ReportFiles> MakeReports(const boost::json::array& clients,
                                               const std::filesystem::path& data_folder) {
  std::string list = "id,name,city,phone,email\n";
  for (const auto& c : clients) {
    list += Field(Member(c, "id")) + "," + Field(Member(c, "name")) + "," + Field(Member(c, "city")) + "," +
            Field(Member(c, "phone")) + "," + Field(Member(c, "email")) + "\n";
  }

  static constexpr const char* kSubjects[] = {"Annual review", "Contract questions, follow-up",
                                              "Documents signed", "Phone call", "Address change",
                                              "Meeting \"kick-off\""};
  std::string visits = "visit,date,client,subject,minutes\n";
  // The empty check also keeps the modulo below from dividing by zero; without clients the report
  // is just its header.
  for (int i = 0; i < kVisitRows && !clients.empty(); ++i) {
    const auto& client = clients[static_cast<std::size_t>(i) % clients.size()];
    char date[16];
    // Row i = 2999 gives month 1 + 11 = 12 and day 1 + 333 % 28 = 26; days stop at 28, so the date
    // exists in every month.
    std::snprintf(date, sizeof date, "2026-%02d-%02d", 1 + (i / 250) % 12, 1 + (i / 9) % 28);
    visits += std::to_string(i + 1) + "," + date + "," + Field(Member(client, "name")) + "," +
              Field(kSubjects[i % std::size(kSubjects)]) + "," + std::to_string(15 + (i * 7) % 90) + "\n";
  }

  std::map<std::string, ReportFiles> reports;
  reports["clients"] = {std::make_shared<const std::string>(ReadWhole(data_folder / "report_clients.json")),
                        std::make_shared<const std::string>(std::move(list))};
  reports["visits"] = {std::make_shared<const std::string>(ReadWhole(data_folder / "report_visits.json")),
                       std::make_shared<const std::string>(std::move(visits))};
  return reports;
}

}  // namespace bx::demo
