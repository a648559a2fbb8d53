// "result.json": the summary records written by hand, since the file's form
// is fixed in detail (member order, left-out members, float and time texts,
// escapes) and CI jobs compare it.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/jobmanager/summary.h"

namespace cindral::jobmanager {
namespace {

class Writer {
 public:
  // An object or list opens; its members follow on lines of their own.
  void Open(char brace) {
    out_ += brace;
    ++depth_;
    first_ = true;
  }
  void Close(char brace) {
    --depth_;
    if (!first_) NewLine();  // an empty object or list stays {} or []
    out_ += brace;
    first_ = false;
  }
  // The start of a member: the separator, the line, the key.
  void Key(std::string_view key) {
    Item();
    String(key);
    out_ += ": ";
  }
  // The start of a list element.
  void Item() {
    if (!first_) out_ += ',';
    NewLine();
    first_ = false;
  }

  void String(std::string_view s);
  void Raw(std::string_view text) { out_ += text; }
  void Int(std::int64_t v) { out_ += std::to_string(v); }
  void Bool(bool v) { out_ += v ? "true" : "false"; }
  void Time(const utils::ServiceTime& t) { String(t.RFC3339Nano()); }
  bool Float32(float v);

  std::string Take() { return std::move(out_); }

 private:
  void NewLine() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 4, ' ');
  }

  std::string out_;
  int depth_ = 0;
  bool first_ = true;
};

// The length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

void Writer::String(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default:
          // Control characters, and the three that would let the text pass
          // for markup when the file is embedded in a page.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xF];
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      out_ += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    // Line and paragraph separators end lines in script text.
    if (seq == "\xE2\x80\xA8") out_ += "\\u2028";
    else if (seq == "\xE2\x80\xA9") out_ += "\\u2029";
    else out_ += seq;
    i += n;
  }
  out_ += '"';
}

bool Writer::Float32(float v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  const float a = std::fabs(v);
  // Plain decimals in the usual range, exponent form for very small or very
  // large values, always the shortest text that reads back as the same value.
  const bool exp_form = a != 0 && (a < 1e-6f || a >= 1e21f);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, end);
  // A two-digit negative exponent with a leading zero loses it: e-07 is e-7.
  const std::size_t n = text.size();
  if (exp_form && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  out_ += text;
  return true;
}

void TaskStage(Writer& w, const model::TaskStageSummary& s) {
  w.Open('{');
  w.Key("id"), w.String(s.ID);
  w.Key("type"), w.String(s.Type);
  if (!s.Status.empty()) w.Key("status"), w.String(s.Status);
  w.Key("name"), w.String(s.Name);
  w.Key("iteration"), w.Int(s.RetryNumber);
  w.Key("link"), w.String(s.Link);
  w.Key("created_at"), w.Time(s.CreatedAt);
  w.Key("started_at"), w.Time(s.StartedAt);
  w.Key("updated_at"), w.Time(s.UpdatedAt);
  w.Key("order"), w.Int(s.Order);
  w.Key("task_number"), w.Int(s.TaskNumber);
  w.Close('}');
}

void Task(Writer& w, const model::TaskSummary& t) {
  w.Open('{');
  w.Key("id"), w.String(t.ID);
  if (!t.OS.empty()) w.Key("os"), w.String(t.OS);
  if (!t.Status.empty()) w.Key("status"), w.String(t.Status);
  if (!t.Remark.empty()) w.Key("remark"), w.String(t.Remark);
  w.Key("debug"), w.Bool(t.Debug);
  if (!t.TunnelName.empty()) w.Key("tunnel_name"), w.String(t.TunnelName);
  w.Key("created_at"), w.Time(t.CreatedAt);
  w.Key("update_at"), w.Time(t.UpdatedAt);
  w.Key("start_time"), w.Time(t.StartTime);
  w.Key("end_time"), w.Time(t.EndTime);
  w.Key("group_number"), w.Int(t.GroupNumber);
  // A task without counted stages never had a list.
  w.Key("stages");
  if (t.Stages.empty()) {
    w.Raw("null");
  } else {
    w.Open('[');
    for (const auto& s : t.Stages) w.Item(), TaskStage(w, s);
    w.Close(']');
  }
  w.Close('}');
}

// What the file holds for an integer drawn from tasks that are unknown: the
// member stays a number, as readers of the file expect, and one that no count
// or time can be.
constexpr std::int64_t kUnknownTaskFigure = -1;

bool Summary(Writer& w, const model::JobSummary& s) {
  auto figure = [](std::optional<std::int64_t> n) { return n.value_or(kUnknownTaskFigure); };
  w.Open('{');
  w.Key("total_time"), w.Int(figure(s.RecordTime(s.TotalTime)));
  w.Key("execution_time"), w.Int(figure(s.RecordTime(s.ExecutionTime)));
  w.Key("total_tasks"), w.Int(figure(s.TaskFigure(s.TotalTasks)));
  w.Key("build_time_consumed"), w.Int(figure(s.TaskFigure(s.BuildTimeConsumed)));
  w.Key("jobTestExecutionTime"), w.String(s.JobTestExecutionTime);
  w.Key("failed_tasks"), w.Int(figure(s.TaskFigure(s.FailedTasks)));
  w.Key("total_stage_info");
  if (!s.TotalStageInfo) {
    w.Raw("null");
  } else {
    w.Open('{');
    for (const auto& [type, st] : *s.TotalStageInfo) {  // std::map: sorted keys
      w.Key(type);
      w.Open('{');
      w.Key("StageFailedPercent");
      if (!w.Float32(st.StageFailedPercent)) return false;
      w.Key("StagePassPercent");
      if (!w.Float32(st.StagePassPercent)) return false;
      w.Key("TotalStage"), w.Int(st.TotalStage);
      w.Close('}');
    }
    w.Close('}');
  }
  w.Key("status"), w.String(s.Status);
  w.Key("job_link"), w.String(s.JobLink);
  w.Close('}');
  return true;
}

}  // namespace

errs::Result<std::string> EncodeJobSummary(const model::JobDetailedSummary& s) {
  Writer w;
  w.Open('{');
  w.Key("id"), w.String(s.ID);
  if (!s.Remark.empty()) w.Key("remark"), w.String(s.Remark);
  w.Key("created_at"), w.Time(s.CreatedAt);
  w.Key("update_at"), w.Time(s.UpdatedAt);
  w.Key("global_timeout"), w.Int(s.GlobalTimeout);
  w.Key("tunnel_name"), w.String(s.TunnelName);
  if (!s.Runson.empty()) w.Key("runson"), w.String(s.Runson);
  w.Key("start_time"), w.Time(s.StartTime);
  w.Key("end_time"), w.Time(s.EndTime);
  w.Key("summary");
  if (!Summary(w, s.Summary))
    return std::unexpected(errs::New("json: unsupported value: a stage figure is not a number"));
  w.Key("tasks");
  if (s.Summary.TasksUnknown) {
    w.Raw("null");  // absent, not empty: the job's tasks are unknown
  } else {
    w.Open('[');
    for (const auto& t : s.Tasks) w.Item(), Task(w, t);
    w.Close(']');
  }
  w.Key("test_ids");
  if (!s.TestIds) {
    w.Raw("null");
  } else {
    w.Open('[');
    for (const auto& id : *s.TestIds) w.Item(), w.String(id);
    w.Close(']');
  }
  w.Close('}');
  return w.Take();
}

}  // namespace cindral::jobmanager
