#include "testtool/probes/sip_size_test_route.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/udp_fragmenting.hpp"
#include "platform/udp_socket.hpp"
#include "testtool/api/dial_failure.hpp"
#include "testtool/api/single_run.hpp"
#include "testtool/probes/rand_seq.hpp"
#include "testtool/probes/sip_size_result.hpp"
#include "testtool/probes/sip_size_rules.hpp"
#include "wire/sip_size_messages.hpp"

namespace testtool {
namespace {

using wire::SizeField;
using wire::SizeKind;
using wire::SizeReply;

constexpr std::size_t receive_buffer_size = 9000;
// Error reports of the socket read in a row before a wait gives up (each one is an ICMP
// report the system passed on).
constexpr int error_reads_limit = 64;

// One request and the credit datagrams sent before it; answered when its reply came.
struct Item {
    std::uint32_t seq = 0;
    std::vector<std::string> datagrams;  // the request last
    std::optional<SizeReply> reply;
};

class Run {
public:
    Run(const SipSizeSettings& s, platform::udp::Socket socket)
        : s_(s), socket_(std::move(socket)),
          v6_(socket_.peer_address().ip.v6),
          deadline_(platform::udp::Clock::now() + s.time_limit),
          call_id_(randSeq(20)), tag_(randSeq(9)) {}

    SipSizeResult run() {
        fragments(false);
        std::vector<SizeVerdicts> up = uploads();
        for (const SizeVerdicts& v : up) result_.Sizes.push_back({v.size, v.verdict, "lost"});
        result_.LargestUp = largest_ok(up);
        if (!heard_) {
            result_.Error = "no answer from the test peer at " + host_port() +
                            (error_.empty() ? std::string() : " (" + error_ + ")");
            return result_;
        }
        pass_ = result_.LargestUp.value_or(sip_test_sizes().front());

        std::vector<SizeVerdicts> down = downloads();
        for (std::size_t i = 0; i < down.size(); ++i) result_.Sizes[i].Down = down[i].verdict;
        result_.LargestDown = largest_ok(down);

        fragments(true);
        result_.PathMtuUp = search([this](const std::vector<std::size_t>& sizes) { return mtu_up(sizes); });
        fragments(false);
        result_.PathMtuDown = search([this](const std::vector<std::size_t>& sizes) { return mtu_down(sizes); });

        const std::size_t overhead = ip_udp_overhead(v6_);
        result_.FragmentsPassUp = fragments_pass(up, result_.PathMtuUp.value_or(1500) - overhead);
        result_.FragmentsPassDown = fragments_pass(down, result_.PathMtuDown.value_or(1500) - overhead);
        if (platform::udp::Clock::now() >= deadline_) {
            result_.Error = "the test ran out of time; what was not tried counts as lost";
        }
        return result_;
    }

private:
    std::string host_port() const { return s_.udp_test_host + ':' + std::to_string(s_.sip_port); }

    void fragments(bool dont) {
        if (auto set = platform::udp::set_dont_fragment(socket_.native_handle(), v6_, dont); !set) {
            if (error_.empty()) error_ = set.error();
        }
    }

    std::string request(SizeField field, std::size_t total) {
        return wire::size_request({.host = s_.udp_test_host,
                                   .local = socket_.local_address(),
                                   .call_id = call_id_,
                                   .tag = tag_,
                                   .branch = randSeq(14),
                                   .field = std::move(field),
                                   .total = total});
    }

    // An up request of `size` bytes; its digest is kept for the verdict.
    Item up_item(std::size_t size) {
        Item item{next_seq_++, {}, std::nullopt};
        item.datagrams.push_back(request(wire::size_field(SizeKind::up, item.seq), size));
        return item;
    }

    // A download of `size` bytes, paid for with credit datagrams of the size that passes.
    Item down_item(std::size_t size, bool dont_fragment) {
        Item item{next_seq_++, {}, std::nullopt};
        const std::size_t pass = std::min(size, pass_);
        for (std::size_t i = 0; i < credit_datagrams(size, pass); ++i) {
            item.datagrams.push_back(request(wire::size_field(SizeKind::credit, item.seq), pass));
        }
        item.datagrams.push_back(request(wire::size_field(SizeKind::down, item.seq, size, dont_fragment), pass));
        return item;
    }

    // Sends every item's datagrams, waits for their replies, sends those still unanswered
    // once more and waits again.
    void exchange(std::vector<Item>& items, SizeKind expected) {
        std::string buffer(receive_buffer_size, '\0');
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto now = platform::udp::Clock::now();
            if (now >= deadline_) return;
            // The one deadline covers the sends too.
            socket_.set_deadline(std::min(deadline_, now + s_.wait));
            for (const Item& item : items) {
                if (item.reply) continue;
                for (const std::string& d : item.datagrams) {
                    const platform::udp::Socket::Transfer sent = socket_.send(d);
                    if (sent.error && error_.empty()) error_ = *sent.error;
                }
            }
            int error_reads = 0;
            while (std::any_of(items.begin(), items.end(), [](const Item& i) { return !i.reply; })) {
                const platform::udp::Socket::Transfer got = socket_.receive(buffer.data(), buffer.size());
                if (got.error) {
                    if (got.error->find("i/o timeout") != std::string::npos) break;
                    if (error_.empty()) error_ = *got.error;
                    if (++error_reads > error_reads_limit) break;
                    continue;
                }
                const std::optional<SizeReply> reply =
                    wire::read_size_reply(std::string_view(buffer.data(), got.count));
                if (!reply) continue;
                heard_ = true;
                if (reply->field.kind != expected) continue;
                for (Item& item : items) {
                    if (item.seq == reply->field.seq && !item.reply) item.reply = reply;
                }
            }
        }
    }

    std::vector<SizeVerdicts> uploads() {
        std::vector<Item> items;
        for (std::size_t size : sip_test_sizes()) items.push_back(up_item(size));
        exchange(items, SizeKind::ack);
        std::vector<SizeVerdicts> out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::string& sent = items[i].datagrams.back();
            out.push_back({sip_test_sizes()[i], up_verdict(items[i].reply, sent.size(), wire::size_digest(sent))});
        }
        return out;
    }

    std::vector<SizeVerdicts> downloads() {
        std::vector<Item> items;
        for (std::size_t size : sip_test_sizes()) items.push_back(down_item(size, false));
        exchange(items, SizeKind::answer);
        std::vector<SizeVerdicts> out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            out.push_back({sip_test_sizes()[i], down_verdict(items[i].reply, sip_test_sizes()[i])});
        }
        return out;
    }

    // The IP packet sizes of the list that passed upward with don't-fragment set.
    std::set<std::size_t> mtu_up(const std::vector<std::size_t>& ip_sizes) {
        const std::size_t overhead = ip_udp_overhead(v6_);
        std::vector<Item> items;
        for (std::size_t ip : ip_sizes) items.push_back(up_item(ip - overhead));
        exchange(items, SizeKind::ack);
        std::set<std::size_t> passed;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].reply && items[i].reply->field.size == ip_sizes[i] - overhead) {
                passed.insert(ip_sizes[i]);
            }
        }
        return passed;
    }

    std::set<std::size_t> mtu_down(const std::vector<std::size_t>& ip_sizes) {
        const std::size_t overhead = ip_udp_overhead(v6_);
        std::vector<Item> items;
        for (std::size_t ip : ip_sizes) items.push_back(down_item(ip - overhead, true));
        exchange(items, SizeKind::answer);
        std::set<std::size_t> passed;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (down_verdict(items[i].reply, ip_sizes[i] - overhead) == "ok") passed.insert(ip_sizes[i]);
        }
        return passed;
    }

    template <class Probe>
    std::optional<std::size_t> search(Probe probe) {
        const std::optional<std::size_t> first = largest(probe(mtu_first_round()));
        if (!first) return std::nullopt;
        const std::vector<std::size_t> finer = mtu_second_round(*first);
        if (finer.empty()) return first;
        return largest(probe(finer)).value_or(*first);
    }

    const SipSizeSettings& s_;
    platform::udp::Socket socket_;
    bool v6_ = false;
    platform::udp::Clock::time_point deadline_;
    std::string call_id_;
    std::string tag_;
    std::uint32_t next_seq_ = 1;
    std::size_t pass_ = 0;
    bool heard_ = false;
    std::string error_;
    SipSizeResult result_;
};

}  // namespace

platform::http::Handler sip_size_test(SipSizeSettings settings) {
    return one_run_at_a_time([settings = std::move(settings)](platform::http::ResponseWriter& w,
                                                              platform::http::Request&) {
        platform::Result<platform::udp::Socket> dialed =
            platform::udp::dial(settings.udp_test_host + ':' + std::to_string(settings.sip_port));
        if (!dialed) {
            respond_dial_failure(w, dialed.error());
            return;
        }
        Run run(settings, std::move(*dialed));
        w.write(to_json(run.run()));
    });
}

}  // namespace testtool
