#include "gateway/web/web_api.hpp"

#include "gateway/web/web_events.hpp"

namespace vmrgw::web {

namespace {

// No boards are shown yet: an empty snapshot and no events.
class QuietHub final : public EventHub {
public:
    std::uint64_t begin(std::string& out) override {
        out += "event: snapshot\ndata: {\"boards\": []}\n\n";
        return 0;
    }
    std::uint64_t take(std::uint64_t cursor, std::string&, std::size_t) override { return cursor; }
    void on_new_events(std::function<void()>) override {}
};

}  // namespace

struct Api::Parts {
    QuietHub hub;
};

Api::Api(const Config&, const std::vector<BoardOwner*>&) : parts_(new Parts) {}
Api::~Api() { delete parts_; }

void Api::handle(const Request&, Reply reply) {
    Answer answer;
    answer.status = 404;
    answer.body = R"({"status": "not_found", "message": "no such API"})";
    reply(std::move(answer));
}

EventHub& Api::events() { return parts_->hub; }

}  // namespace vmrgw::web
