// The controller on a running DMX USB PRO stream: requests through its
// outbox, answers from a subscription to its messages.
#include <enttec/rdm/rdm_controller.h>

#include <enttec/dmx_stream.h>
#include <enttec/widget_parser.h>

namespace enttec {
namespace rdm {

RdmController::RdmController(DmxStream& stream, const ControllerSettings& settings)
    : RdmController(
          // A lost stream would keep the request until the node came back,
          // long after its answer was waited for.
          [&stream](int label, const uint8_t* payload, int length) {
              return stream.State() == StreamState::Running &&
                     stream.SendMessage(label, payload, length);
          },
          settings, DefaultControllerUid(stream.Info().serialNumber))
{
    subscription_ = stream.SubscribeMessages([this](const WidgetMessage& m) {
        if (m.label == PKT_DMXIN)
            Take(m.payload, m.payloadLength);
        else if (m.label == PKT_RDM_TIMEOUT)
            TakeNoAnswer();
    });
    written_ = [&stream](int timeoutMs) { return stream.WaitMessagesWritten(timeoutMs); };
}

}  // namespace rdm
}  // namespace enttec
