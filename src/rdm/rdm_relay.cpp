// RdmController::Relay: another controller's request on this controller's
// line, in turn with its own (an Art-Net gateway's requests).
#include <enttec/rdm/rdm_controller.h>

namespace enttec {
namespace rdm {

Result RdmController::Relay(const Frame& request, std::vector<uint8_t>* response)
{
    Result r;
    r.pid = request.pid;
    r.commandClass = CommandClass(uint8_t(uint8_t(request.commandClass) + 1));
    response->clear();
    if ((request.commandClass != CommandClass::Get && request.commandClass != CommandClass::Set) ||
        request.dataLength < 0 || request.dataLength > kMaxData ||
        (request.dataLength > 0 && !request.data)) {
        r.status = Status::BadRequest;
        return r;
    }
    if (IsBroadcast(request.destination) && request.commandClass != CommandClass::Set) {
        r.status = Status::BroadcastGet;
        return r;
    }
    std::lock_guard<std::mutex> turn(turn_);
    Answer a;
    Status failed = Status::NoResponse;
    if (!Exchange(request, &a, &failed)) {
        r.status = failed;
        return r;
    }
    r.status = Status::Ok;
    if (IsBroadcast(request.destination)) {
        r.broadcast = true;
        return r;
    }
    // The line carried this controller's transaction number; the answer
    // goes back with the requester's.
    Frame f = a.frame;
    f.transaction = request.transaction;
    uint8_t bytes[kMaxFrame];
    const size_t n = EncodeFrame(f, bytes, sizeof bytes);
    response->assign(bytes, bytes + n);
    r.responses = 1;
    r.commandClass = f.commandClass;
    r.pid = f.pid;
    if (f.Type() == ResponseType::NackReason && f.dataLength == 2) {
        r.status = Status::Nack;
        r.nackReason = uint16_t(f.data[0] << 8 | f.data[1]);
    }
    r.data.assign(f.data, f.data + f.dataLength);
    return r;
}

}  // namespace rdm
}  // namespace enttec
