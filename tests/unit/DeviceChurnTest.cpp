#include "DeviceCheckFixture.h"
#include "SequencerClient.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;

// Devices that stay while many other sequencer clients come and go at once. These run
// with no other test beside them: the churn would keep every other test's device check
// from settling.
namespace
{
    /** Sequencer clients coming and going as fast as four threads can make them, each
        under a name of its own. JUCE's scan counts the clients and then walks that many,
        so while several come and go it can leave out the device with the highest number,
        when the newcomers took free numbers below it: made here, before the test's own
        devices, and freed for the churn by start(). */
    class ClientChurn
    {
    public:
        ClientChurn()
        {
            for (int i = 0; i < 4; ++i)
                placeholders.push_back (std::make_unique<SequencerClient> (uniqueName ("Placeholder").toStdString(),
                                                                           SequencerClient::Kind::source));
        }

        ~ClientChurn()    { stop(); }

        void start()
        {
            placeholders.clear();

            for (int t = 0; t < 4; ++t)
            {
                threads.emplace_back ([this, t]
                {
                    const auto stem = "Churn " + std::to_string (::getpid()) + "-" + std::to_string (t) + "-";

                    for (int n = 0; ! stopping; ++n)
                        SequencerClient passing (stem + std::to_string (n), SequencerClient::Kind::source);
                });
            }
        }

        void stop()
        {
            stopping = true;

            for (auto& thread : threads)
                if (thread.joinable())
                    thread.join();
        }

    private:
        std::vector<std::unique_ptr<SequencerClient>> placeholders;
        std::vector<std::thread> threads;
        std::atomic<bool> stopping { false };
    };
}

class DeviceChurnTest : public DeviceCheckFixture {};

TEST_F (DeviceChurnTest, RoutedDevicesStayOpenWhileOtherClientsComeAndGoAtOnce)
{
    ClientChurn churn;
    SequencerClient source (uniqueName ("Steady keys").toStdString(), SequencerClient::Kind::source);
    SequencerClient sink (uniqueName ("Steady synth").toStdString(), SequencerClient::Kind::sink);
    ASSERT_TRUE (source.isValid() && sink.isValid());
    const juce::String sourceName (source.name), sinkName (sink.name);
    ASSERT_TRUE (waitForInput (sourceName) && waitForOutput (sinkName));

    auto& canvas = start();
    ASSERT_TRUE (routeAndSwitchOn (sourceName, sinkName));
    // Looked up before any churn: the test's own scans are JUCE's too.
    const auto identifier = findDevice (DeviceNames::inputs(), sourceName).identifier;
    ASSERT_TRUE (identifier.isNotEmpty());

    // Most ticks see a change, which closes inputs whose device seems gone; ticks that
    // happen to see the same clients as the one before rebuild, which reopens the output.
    churn.start();
    constexpr int ticks = 400;
    int sent = 0, rebuilds = 0, ticksWithTheInputOff = 0, ticksWithTheOutputClosed = 0;

    for (int i = 0; i < ticks; ++i)
    {
        rebuilds += tick().contains ("func1406") ? 1 : 0;
        ticksWithTheInputOff += canvas.deviceManager.isMidiInputDeviceEnabled (identifier) ? 0 : 1;
        ticksWithTheOutputClosed += canvas.openOutputs.isEmpty() ? 1 : 0;
        source.send (numbered::encode (sent++));
    }

    churn.stop();

    EXPECT_TRUE (sink.waitFor ([&] (const std::vector<SequencerClient::Message>& m) { return (int) m.size() >= sent; }, 10000))
        << sink.received().size() << " of " << sent << " arrived";
    EXPECT_EQ (ticksWithTheInputOff, 0) << "of " << ticks;
    EXPECT_EQ (ticksWithTheOutputClosed, 0) << "of " << ticks << ", with " << rebuilds << " rebuilds";

    runFor (200);   // anything doubled arrives by now
    const auto received = sink.received();
    EXPECT_EQ ((int) received.size(), sent);

    for (int n = 0; n < (int) received.size(); ++n)
        ASSERT_EQ (numbered::decode (received[(size_t) n]), n);
}

TEST_F (DeviceChurnTest, InputSwitchedOnWhileOtherClientsComeAndGoAtOnceOpens)
{
    ClientChurn churn;
    SequencerClient source (uniqueName ("Switched keys").toStdString(), SequencerClient::Kind::source);
    ASSERT_TRUE (source.isValid());
    const juce::String sourceName (source.name);
    ASSERT_TRUE (waitForInput (sourceName));

    auto& canvas = start();
    const auto identifier = findDevice (DeviceNames::inputs(), sourceName).identifier;
    ASSERT_TRUE (identifier.isNotEmpty());
    auto* button = canvas.inputButtons[indexOfButton (canvas.inputButtons, sourceName)];
    churn.start();

    int opened = 0;
    constexpr int switches = 40;

    for (int i = 0; i < switches; ++i)
    {
        button->triggerClick();
        ASSERT_TRUE (runUntil ([&] { return button->getToggleState(); }, 5000));
        opened += canvas.deviceManager.isMidiInputDeviceEnabled (identifier) ? 1 : 0;

        button->triggerClick();
        ASSERT_TRUE (runUntil ([&] { return ! button->getToggleState(); }, 5000));
    }

    EXPECT_EQ (opened, switches);
}
