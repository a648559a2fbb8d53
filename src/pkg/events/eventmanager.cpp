/*
 * Follows one job through the service's event stream and hands each update to the job and stage
 * managers' channels. GetSSEConnection runs on its own thread and reads the stream through
 * SSEClient. It decodes each event and passes those for this job through the one-slot events
 * channel to StartEventManager's loop. The loop pings a watch thread and turns each message into a
 * job, a task list or a stage. The watch thread reads the job and its stages from the APIs after
 * 30 s without a message, and every stream outage triggers the same reads on the manager's own
 * threads.
 */
#include "pkg/events/eventmanager.h"

#include <thread>

#include "config/config.h"
#include "pkg/core/models/job_record.h"
#include "pkg/core/thread.h"
#include "pkg/errs/errs.h"
#include "pkg/events/sse_client.h"
#include "pkg/global/global.h"
#include "pkg/jobmanager/channels.h"
#include "pkg/jobmanager/model/json_fields.h"
#include "pkg/jobmanager/model/records.h"
#include "pkg/lumber/logger.h"
#include "pkg/requests/requests.h"
#include "pkg/taskstagemanager/channels.h"
#include "pkg/utils/base64.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::events {
namespace {

using jobmanager::model::JsonFields;
using taskstagemanager::TaskStage;
using namespace std::chrono_literals;

// The counter grows with each retry the client makes on its own and with each refused connect. The
// service's "connection" event resets it to zero. Reaching the bound ends the connect loop with no
// error.
constexpr int kMaxFailures = 100;

// The text of a stage for "%+v"; its log link as messages show links.
std::string StageText(const TaskStage& s) {
  return gofmt::Sprintf(
      "{ID:%s Task:%s Type:%s Status:%s Name:%s RetryNumber:%d Order:%d Link:%s CreatedAt:%s StartedAt:%s "
      "UpdatedAt:%s GroupNumber:%d}",
      s.ID, s.Task, s.Type, s.Status, s.Name, s.RetryNumber, s.Order, httpclient::RedactURL(s.Link),
      s.CreatedAt.String(),
      s.StartedAt.String(), s.UpdatedAt.String(), s.GroupNumber);
}

}  // namespace

errs::Result<KELVOMessageData> DecodeMessage(std::string_view text) {
  // Parsing without exceptions: bad input yields a discarded value, and every such case is
  // reported with the same fixed message.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(errs::New("unexpected end of JSON input"));
  KELVOMessageData m;
  JsonFields f(j);
  f.Str("stageId", m.StageID).Str("stageType", m.StageType).Str("chunkData", m.ChunkData);
  f.Str("last_log_timestamp", m.LastLogTimestamp).Str("jobId", m.JobID).Str("taskId", m.TaskID);
  f.Int("retry", m.Iteration).Int("order", m.Order).Str("link", m.StageLink).Int("count", m.Count);
  f.Str("status", m.Status).Str("name", m.Name).Int("taskNumber", m.TaskNumber);
  f.Time("created_at", m.CreatedAt).Time("started_at", m.StartedAt).Time("updated_at", m.UpdatedAt);
  f.Strings("result", m.Result).Str("chunk", m.Chunk).Str("action", m.Action).Str("framework", m.Framework);
  f.Bool("retryJob", m.RetryOnFailure).Int("maxRetries", m.MaxRetries).Int("concurrency", m.Concurrency);
  f.Int("jobNumber", m.JobNumber).Bool("errorCategorizedReport", m.ErrorCategorizedReport);
  f.Strings("taskIDs", m.TasksCreated);
  // An error value cannot be read from JSON: only null or absence decodes.
  if (f.ok() && f.Find("error")) f.Fail("error", "error");
  // JsonFields records failed field reads, and they are checked once, after every field has been
  // read.
  if (!f.ok()) return std::unexpected(errs::New(f.error()));
  return m;
}

eventmanager::eventmanager(const config::Config* cfg, lumber::Logger* logger) : cfg_(cfg), logger_(logger) {}

std::shared_ptr<eventmanager> NewEventManager(const config::Config* cfg, lumber::Logger* logger) {
  return std::make_shared<eventmanager>(cfg, logger);
}

void eventmanager::Spawn(std::function<void()> fn) {
  // Refused a thread, it runs here: each of these ends with the run's context.
  if (tasks_.Submit(fn)) fn();
}

// Blocks until ctx ends. ping lives in this frame and the watch thread uses it by reference, so
// both threads are joined before the normal return.
errs::error eventmanager::StartEventManager(const core::Context& ctx, models::BriselYamlConfig& cfg) {
  logger_->Debugf("Starting event manager");
  logger_->Debugf("SSE enabled, getting SSE connection");
  // The stream's own end, so that a half-started stream can be ended whole.
  auto [stream, endStream] = core::WithCancel(ctx);
  core::Channel<bool> ping(1);
  auto connection = core::StartThread("the event stream", [this, &cfg, stream] {
    errs::error err = GetSSEConnection(cfg, stream);
    if (err && !stream.Done()) logger_->Errorf("Error while connecting to cindral server: %v", err);
  });
  if (!connection) return connection.error();
  auto monitor = core::StartThread("the event stream's watch", [this, stream, &ping, id = cfg.JobID] {
    monitorSSETimeout(stream, id, ping);
  });
  if (!monitor) {
    endStream();
    return monitor.error();
  }

  // An error is only logged. The loop leaves only through the Done check, which receiveSSEEvent
  // makes reachable by answering a done context with an empty message and no error.
  for (;;) {
    auto [msg, err] = getEvent(stream);
    if (err) {
      logger_->Errorf("Error while receiving updates from the server: %v", err);
      continue;
    }
    if (!msg) continue;
    if (stream.Done()) break;
    // One slot is enough: a ping already waiting restarts the timer all the same.
    ping.TrySend(true);
    // The ping comes before this filter, so even a message without a job ID or action counts as
    // the stream being alive. TASK_UPDATED is subscribed to but matches no branch below, so it is
    // dropped here.
    if (msg->JobID.empty() || msg->Action.empty()) continue;
    if (msg->Action == "JOB_UPDATED") sendJobUpdatedMessage(stream, *msg, cfg.TestType);
    else if (msg->Action == "TASK_CREATED") sendTaskCreatedMessage(stream, *msg);
    else if (msg->Action == "STAGE_UPDATED") sendStageUpdatedMessage(stream, *msg);
  }
  connection->join();
  monitor->join();
  return nullptr;
}

std::pair<std::shared_ptr<KELVOMessageData>, errs::error> eventmanager::getEvent(const core::Context& ctx) {
  return receiveSSEEvent(ctx);
}

std::pair<std::shared_ptr<KELVOMessageData>, errs::error> eventmanager::receiveSSEEvent(const core::Context& ctx) {
  std::shared_ptr<KELVOMessageData> msg;
  errs::error err;
  bool got_msg = false;
  // which is the index of the case that fired (0 for errors, 1 for events) or kSelectDone. A
  // closed channel delivers an empty optional, leaving err null or got_msg false.
  int which = core::Select({core::OnRecv(errChan, [&](std::optional<errs::error> e) { if (e) err = *e; }),
                            core::OnRecv(eventsChan,
                                         [&](std::optional<std::shared_ptr<KELVOMessageData>> m) {
                                           got_msg = m.has_value();
                                           if (m) msg = *m;
                                         })},
                           &ctx);
  if (which == core::kSelectDone || ctx.Done()) {
    logger_->Infof("context done and stopping SSE");
    return {std::make_shared<KELVOMessageData>(), nullptr};
  }
  // A closed error channel also lands here with err still null, and is reported as a nil event.
  if (which == 0) {
    if (!err) err = errs::New("received nil event from SSE");
    logger_->Errorf("error while receiving event from SSE: %+v", err);
    return {std::make_shared<KELVOMessageData>(), err};
  }
  if (!got_msg || !msg) {
    logger_->Errorf("received nil event from SSE");
    return {nullptr, errs::New("received nil event from SSE")};
  }
  return {msg, nullptr};
}

// The handlers run inside the client's read on this thread. A Send waiting for room in a one-slot
// channel therefore holds up the stream until the loop takes the message.
errs::error eventmanager::GetSSEConnection(models::BriselYamlConfig& cfg, const core::Context& ctx) {
  const std::string url = global::Lookup(global::KelvoBaseURL(), cfg_->Env) + "/api/v1/sse/cindral";
  const std::string jobID = cfg.JobID;
  int failures = 0;
  SSEClient client;
  client.Subscribe("connection", [&](const SSEEvent&) {
    logger_->Debugf("connection to cindral server established successfully.");
    failures = 0;
  });
  auto handler = [&](const SSEEvent& e) {
    auto m = DecodeMessage(e.Data);
    if (!m) {
      logger_->Errorf("error unmarshaling event: %+v", m.error());
      errChan.Send(ctx, m.error());  // fails once the manager has stopped: the error is dropped
      return;
    }
    // Events for other jobs are dropped without a log. The event's name replaces any decoded
    // "action", since StartEventManager dispatches on it.
    if (m->JobID != jobID) return;
    m->Action = e.Event;
    eventsChan.Send(ctx, std::make_shared<KELVOMessageData>(std::move(*m)));
  };
  for (const char* name : {"TASK_UPDATED", "JOB_UPDATED", "STAGE_UPDATED", "TASK_CREATED"})
    client.Subscribe(name, handler);
  // Updates sent during an outage may have been missed, so the job and its stages are read again.
  // The reads go to the manager's threads so this thread can return to connecting.
  auto rereads = [&] {
    Spawn([this, ctx, jobID] { handleStageUpdatesOnReconnection(ctx, jobID); });
    Spawn([this, ctx, jobID] { handleJobUpdatesOnReconnection(ctx, jobID); });
  };
  // The client's own retries happen inside Connect, so failures rises there but is compared with
  // kMaxFailures only when Connect returns.
  client.OnRetry([&] {
    ++failures;
    logger_->Debugf("SSE connection completed. Reconnecting!!");
    rereads();
  });
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Basic " + utils::Base64Encode(cfg_->User + ":" + cfg_->Key)}};

  // Connect returns only on a clean end, a done context or a refusal. A refusal is retried after a
  // 10 s wait, so 100 refusals in a row mean about 1000 s of waits before giving up.
  while (failures < kMaxFailures) {
    errs::error err = client.Connect(ctx, url, headers);
    // After a clean end, later news comes only from the watch thread's fallback reads.
    if (!err) return nullptr;
    if (ctx.Done()) return err;
    logger_->Debugf("Error Connecting to cindral Server: %+v, Reconnecting!!", err);
    rereads();
    if (!httpclient::Wait(ctx, 10s)) return ctx.Err();
    ++failures;
  }
  return nullptr;
}

// Each ping restarts the 30 s wait. After a poll the watch keeps going, so continued silence polls
// again every 30 s.
void eventmanager::monitorSSETimeout(const core::Context& ctx, std::string jobID, core::Channel<bool>& ping) {
  for (;;) {
    int which = core::Select({core::OnRecv(ping, [](std::optional<bool>) {})}, &ctx, httpclient::Scaled(30s));
    if (which == core::kSelectDone || ctx.Done()) return;
    if (which == core::kSelectTimeout) performAPIFallbackPoll(ctx, jobID);
  }
}

// The job goes over through Spawn because its Send may wait for room. Stages are offered with
// TrySend, so a busy stage channel drops them with a warning instead of stalling the watch.
void eventmanager::performAPIFallbackPoll(const core::Context& ctx, const std::string& jobID) {
  logger_->Debugf("No new messages received from SSE for jobID: %s. Fetching from APIs", jobID);
  auto job = getJobDetailsFromTovald(ctx, jobID);
  if (!job) {
    logger_->Debugf("Error polling job status from API during fallback: %v", job.error());
  } else {
    Spawn([ctx, j = std::move(*job)]() mutable { jobmanager::SSEJobChannel().Send(ctx, std::move(j)); });
  }
  auto stages = getStagesFromTovald(ctx, jobID);
  if (!stages) {
    logger_->Debugf("Error polling stage updates from API during fallback: %v", stages.error());
    return;
  }
  for (auto& s : *stages)
    if (!taskstagemanager::SSEStageChannel().TrySend(s))
      logger_->Warnf("SSEStageChannel not ready to receive stage update, skipping stage: %+v", StageText(s));
}

// Stages go over one by one with a waiting Send, and the first send that fails abandons the rest.
// A failed read is dropped without a log.
void eventmanager::handleStageUpdatesOnReconnection(const core::Context& ctx, const std::string& jobID) {
  auto stages = getStagesFromTovald(ctx, jobID);
  if (!stages) return;
  for (auto& s : *stages)
    if (!taskstagemanager::SSEStageChannel().Send(ctx, std::move(s))) return;
}

void eventmanager::handleJobUpdatesOnReconnection(const core::Context& ctx, const std::string& jobID) {
  auto job = getJobDetailsFromTovald(ctx, jobID);
  if (job) jobmanager::SSEJobChannel().Send(ctx, std::move(*job));
}

errs::Result<jobmanager::model::Job> eventmanager::getJobDetailsFromTovald(const core::Context& ctx,
                                                                            const std::string& jobID) {
  // A 404 becomes errs::ErrNotFound only when the request also reports an error. Any reply without
  // an error goes to DecodeJobReply.
  auto res = requests::SendRequest(ctx, "GET", global::Lookup(global::TovaldBaseURL(), cfg_->Env) + "/v1.0/job/" + jobID,
                                   "", {}, cfg_->User, cfg_->Key);
  if (res.Err) return std::unexpected(res.Status == 404 ? errs::ErrNotFound : res.Err);
  return jobmanager::model::DecodeJobReply(res.Body);
}

errs::Result<std::vector<TaskStage>> eventmanager::getStagesFromTovald(const core::Context& ctx,
                                                                       const std::string& jobID) {
  return taskstagemanager::ReadJobStages(ctx, *cfg_, jobID);
}

// Only the ID, the status and the run's test type are set, and the other fields keep their
// defaults.
void eventmanager::sendJobUpdatedMessage(const core::Context& ctx, const KELVOMessageData& m,
                                         const std::string& testType) {
  jobmanager::model::Job job;
  job.ID = m.JobID;
  job.Status = m.Status;
  job.TestType = testType;
  jobmanager::SSEJobChannel().Send(ctx, std::move(job));
}

// An event without taskIDs sends an empty list.
void eventmanager::sendTaskCreatedMessage(const core::Context& ctx, const KELVOMessageData& m) {
  std::vector<jobmanager::model::Task> tasks;
  for (const auto& id : m.TasksCreated) {
    jobmanager::model::Task t;
    t.ID = id;
    tasks.push_back(std::move(t));
  }
  jobmanager::SSETaskChannel().Send(ctx, std::move(tasks));
}

// Names are mapped across: retry becomes RetryNumber, and taskNumber becomes GroupNumber.
void eventmanager::sendStageUpdatedMessage(const core::Context& ctx, const KELVOMessageData& m) {
  TaskStage s;
  s.ID = m.StageID;
  s.Task = m.TaskID;
  s.Type = m.StageType;
  s.Status = m.Status;
  s.Name = m.Name;
  s.RetryNumber = m.Iteration;
  s.Order = m.Order;
  s.Link = m.StageLink;
  s.GroupNumber = m.TaskNumber;
  s.CreatedAt = m.CreatedAt;
  s.StartedAt = m.StartedAt;
  s.UpdatedAt = m.UpdatedAt;
  taskstagemanager::SSEStageChannel().Send(ctx, std::move(s));
}

// This does not end StartEventManager's loop, which still waits for its context.
void eventmanager::StopEventManager() {
  logger_->Debugf("Stopping event manager");
  // A delivery still under way fails on the closed channel and is dropped.
  errChan.Close();
  eventsChan.Close();
}

}  // namespace cindral::events
