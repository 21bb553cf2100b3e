/*
 * Sends OCR text and field names to the hosted chat-completions service and answers {"fields":
 * ..., "ok": true}. The key comes from the environment after the .env step, and the request
 * carries the prompt as one user message. The reply passes three checks in turn: the HTTP status,
 * a JSON parse of the body, and choices[0].message.content, whose text must hold a JSON object.
 */
#include "commands/enhance_fields.hpp"

#include "commands/ai_json.hpp"
#include "commands/ai_prompt.hpp"
#include "commands/commands.hpp"
#include "commands/dotenv.hpp"
#include "platform/core/environment.hpp"
#include "platform/core/http_client.hpp"
#include "platform/core/http_status.hpp"
#include "platform/core/text_encoding.hpp"

namespace velcor::commands {

// The Json object orders members by key, so the body always comes out as max_tokens, messages,
// model, temperature, whatever the order of assignment.
std::string ai_request_body(const std::string& prompt) {
  Json message = Json::object();
  message["content"] = prompt;
  message["role"] = "user";
  Json body = Json::object();
  body["max_tokens"] = 500;
  body["messages"] = Json::array({std::move(message)});
  body["model"] = "llama-3.3-70b-versatile";
  body["temperature"] = 0.1;
  return to_compact_json(body);
}

namespace {

// choices[0].message.content, when every link is there and the content is a string.
const Json* reply_content(const Json& reply) {
  if (!reply.is_object()) return nullptr;
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return nullptr;
  const Json& first = (*choices)[0];
  if (!first.is_object()) return nullptr;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return nullptr;
  return &*content;
}

}  // namespace

Task enhance_fields(std::string ocr_text, std::vector<std::string> field_names, WindowHandle window) {
  // This runs on every call, so a key added to .env later is picked up while the variable is still
  // unset.
  load_dotenv();
  auto key = platform::read_environment("GROQ_API_KEY");
  if (!key) co_return std::unexpected(std::string("GROQ_API_KEY not found in .env file"));

  platform::HttpRequest request;
  request.url = std::string(kAiServiceUrl);
  if (window.host && window.host->ai_endpoint) {  // only the headless test driver names one
    request.url = window.host->ai_endpoint->url;
    request.ca_file = window.host->ai_endpoint->ca_file;
  }
  request.headers = {{"Authorization", "Bearer " + *key}, {"Content-Type", "application/json"}};
  request.body = ai_request_body(build_extraction_prompt(field_names, ocr_text));

  auto reply = co_await platform::http_post(std::move(request));
  if (!reply) co_return std::unexpected("Groq API request failed: " + reply.error());

  // Outside 2xx, the body is decoded by its content type into the message, or left empty when the
  // reply reports a body error. For example, a 401 gives the status text of 401 followed by that
  // body.
  if (reply->status < 200 || reply->status > 299) {
    std::string text;
    if (!reply->body_error) text = platform::decode_body(reply->body, reply->content_type);
    co_return std::unexpected("Groq API error (" + platform::status_text(reply->status) + "): " + text);
  }
  // A success status still fails when the reply reports a body error.
  if (reply->body_error) co_return std::unexpected("Failed to parse Groq response: " + *reply->body_error);
  auto parsed = read_json_text(reply->body);
  if (!parsed) co_return std::unexpected("Failed to parse Groq response: " + parsed.error());

  const Json* content = reply_content(*parsed);
  if (!content) co_return std::unexpected(std::string("Invalid response structure from Groq"));
  // content was checked to be a string, so get_ref cannot throw here.
  auto fields = extract_json_object(content->get_ref<const std::string&>());
  if (!fields) co_return std::unexpected(fields.error());

  Json answer = Json::object();
  answer["fields"] = std::move(*fields);
  answer["ok"] = true;
  co_return answer;
}

}  // namespace velcor::commands
