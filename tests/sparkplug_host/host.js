// A Sparkplug host for the gateway's tests, on the published decoder (sparkplug-payload)
// and an MQTT client (mqtt), neither of them ours.
//   node host.js listen URL
//     subscribes spBv1.0/#; prints one JSON line per message: the topic, the retain flag,
//     the payload's size, when it came ("at", ms since the epoch) and either the decoded payload ("payload"; a STATE message's
//     JSON as it is) or why it could not be decoded ("error"); "subscribed" first.
//   node host.js send URL TOPIC [--retain] (--payload JSON | --json TEXT | --bytes HEX | --size N)
//     publishes one message at QoS 1: a payload that sparkplug-payload encodes from JSON,
//     a text as it is, raw bytes, or N bytes of 0xFF; prints "sent" once the broker has it.
"use strict";

const mqtt = require("mqtt");
const sparkplug = require("sparkplug-payload").get("spBv1.0");

// Longs (seq, bdSeq, timestamps, UInt64 values) as plain numbers.
function plain(key, value) {
  if (value !== null && typeof value === "object" && typeof value.toNumber === "function" &&
      "low" in value && "high" in value)
    return value.toNumber();
  return value;
}

function listen(url) {
  const client = mqtt.connect(url, { protocolVersion: 5, clean: true, reconnectPeriod: 0 });
  client.on("connect", () => {
    client.subscribe("spBv1.0/#", { qos: 1 }, (error) => {
      if (error) {
        console.error(error.message);
        process.exit(1);
      }
      console.log(JSON.stringify({ subscribed: true }));
    });
  });
  client.on("message", (topic, bytes, packet) => {
    const line = { topic, retain: packet.retain, size: bytes.length, at: performance.timeOrigin + performance.now() };
    try {
      if (topic.startsWith("spBv1.0/STATE/")) line.payload = JSON.parse(bytes.toString("utf8"));
      else line.payload = sparkplug.decodePayload(bytes);
    } catch (error) {
      line.error = String(error && error.message ? error.message : error);
    }
    console.log(JSON.stringify(line, plain));
  });
  client.on("error", (error) => {
    console.error(error.message);
    process.exit(1);
  });
  client.on("close", () => process.exit(0));
}

function send(url, topic, options) {
  let bytes = null;
  let retain = false;
  for (let i = 0; i < options.length; ++i) {
    const option = options[i];
    if (option === "--retain") retain = true;
    else if (option === "--payload") bytes = Buffer.from(sparkplug.encodePayload(JSON.parse(options[++i])));
    else if (option === "--json") bytes = Buffer.from(options[++i], "utf8");
    else if (option === "--bytes") bytes = Buffer.from(options[++i], "hex");
    else if (option === "--size") bytes = Buffer.alloc(Number(options[++i]), 0xff);
    else throw new Error("unknown option " + option);
  }
  if (bytes === null) throw new Error("no payload");
  const client = mqtt.connect(url, { protocolVersion: 5, clean: true, reconnectPeriod: 0 });
  client.on("connect", () => {
    client.publish(topic, bytes, { qos: 1, retain }, (error) => {
      if (error) {
        console.error(error.message);
        process.exit(1);
      }
      console.log("sent");
      client.end(false, () => process.exit(0));
    });
  });
  client.on("error", (error) => {
    console.error(error.message);
    process.exit(1);
  });
}

const [mode, url, ...rest] = process.argv.slice(2);
if (mode === "listen") listen(url);
else if (mode === "send") send(url, rest[0], rest.slice(1));
else {
  console.error("usage: host.js listen URL | host.js send URL TOPIC OPTIONS");
  process.exit(2);
}
