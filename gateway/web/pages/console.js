// What every page of the console shares: the boards as the gateway last told them (from
// the snapshot and the events of /api/events, reopened whenever the stream is lost), the
// user's session, calls on the API, and how values and their ages are shown.
"use strict";

const vmr = (() => {
    // ---- Values as the API writes them -------------------------------------------------

    // A value is shown with the text the API gave it (10000.0 stays "10000.0", a single
    // keeps its shortest digits), so JSON is read keeping each "value"'s own source text.
    const rawMark = Symbol("raw value");

    function plainText(value) {
        if (value === null || value === undefined) return "";
        return String(value);
    }

    function keepValueText(key, value, context) {
        if (key === "value" && (value === null || typeof value !== "object")) {
            const source = context && typeof context.source === "string" ? context.source : null;
            return { [rawMark]: true, plain: value, text: value === null ? "" : (source ?? plainText(value)) };
        }
        if (value && typeof value === "object" && value.value && value.value[rawMark]) {
            value.text = value.value.text;
            value.value = value.value.plain;
        }
        return value;
    }

    function parse(text) {
        return JSON.parse(text, keepValueText);
    }

    // The API's times: UTC, milliseconds, "2026-12-31T14:00:00.123Z".
    function timeOf(text) {
        const ms = Date.parse(text);
        return Number.isFinite(ms) ? ms : null;
    }

    function ageText(ms) {
        const seconds = Math.max(0, Math.floor(ms / 1000));
        if (seconds < 60) return `${seconds} s`;
        const minutes = Math.floor(seconds / 60);
        if (minutes < 60) return `${minutes} min`;
        const hours = Math.floor(minutes / 60);
        if (hours < 48) return `${hours} h`;
        return `${Math.floor(hours / 24)} d`;
    }

    function clockText(ms) {
        return new Date(ms).toISOString().replace("T", " ").replace("Z", " UTC");
    }

    function element(tag, attributes = {}, ...children) {
        const made = document.createElement(tag);
        for (const [name, value] of Object.entries(attributes)) {
            if (value === null || value === undefined || value === false) continue;
            if (name === "class") made.className = value;
            else if (name === "text") made.textContent = value;
            else made.setAttribute(name, value === true ? "" : String(value));
        }
        for (const child of children) {
            if (child !== null && child !== undefined) made.append(child);
        }
        return made;
    }

    // ---- The gateway's clock -----------------------------------------------------------

    // Times are the gateway's, and the browser may run on another machine whose clock is
    // off: "now" is the browser's clock moved by how far ahead the gateway's seemed in the
    // latest values (each came at most a batch late), easing back 1 ms per value so that
    // a clock set back is followed too.
    let skew = null;

    function sawTime(time) {
        if (time === null) return;
        const ahead = time - Date.now();
        skew = skew === null ? ahead : Math.max(ahead, skew - 1);
    }

    function now() {
        return Date.now() + (skew ?? 0);
    }

    // ---- The boards as last told -------------------------------------------------------

    // number -> {number, unit, state, text, points: Map name -> point}; a point holds
    // name, access, type, value, text (the value's text), time (ms or null), fresh.
    const boards = new Map();
    const listeners = { shape: [], value: [], state: [] };
    let shape = "";

    function pointOf(source) {
        return {
            name: source.name,
            access: source.access,
            type: source.type,
            value: source.value ?? null,
            text: source.text ?? plainText(source.value),
            time: source.time ? timeOf(source.time) : null,
            fresh: source.fresh === true,
        };
    }

    function takeSnapshot(body) {
        boards.clear();
        for (const board of body.boards || []) {
            const points = new Map();
            for (const point of board.points || []) points.set(point.name, pointOf(point));
            boards.set(board.number, {
                number: board.number,
                unit: board.unit,
                state: board.state ?? null,
                text: board.text === true,
                points,
            });
        }
        // A page builds its elements again only when the boards or their points changed;
        // else it keeps them (and what the user typed) and only their values change.
        const now = JSON.stringify([...boards.values()].map((b) => [b.number, b.text, [...b.points.keys()]]));
        if (now !== shape) {
            shape = now;
            for (const listener of listeners.shape) listener(boards);
        }
        for (const board of boards.values()) {
            showState(board);
            for (const point of board.points.values()) {
                if (point.fresh) sawTime(point.time);
                showValue(board.number, point);
                for (const listener of listeners.value) listener(board.number, point, true);
            }
        }
    }

    function takeValue(event) {
        const board = boards.get(event.board);
        const point = board && board.points.get(event.point);
        if (!point) return;
        point.value = event.value ?? null;
        point.text = event.text ?? plainText(event.value);
        point.time = event.time ? timeOf(event.time) : now();
        point.fresh = true;
        sawTime(point.time);
        showValue(board.number, point);
        for (const listener of listeners.value) listener(board.number, point, false);
    }

    function takeState(event) {
        const board = boards.get(event.board);
        if (!board) return;
        board.state = event.state;
        // No value is served as fresh while the board's last call failed; once it answers
        // again, the values it keeps are polled again at once.
        for (const point of board.points.values()) {
            const fresh = event.state === "ok" && point.time !== null;
            if (fresh !== point.fresh) {
                point.fresh = fresh;
                showValue(board.number, point);
            }
        }
        showState(board);
        for (const listener of listeners.state) listener(board);
    }

    // ---- Shown values and states -------------------------------------------------------

    // "N/NAME" -> the elements that show that point's value and age.
    const shownValues = new Map();

    function keyOf(number, name) {
        return `${number}/${name}`;
    }

    // A value's element and its age's, for a point of a board; made here so that every
    // page shows values alike.
    function valueCells(number, point) {
        const key = keyOf(number, point.name);
        // A write point's value is the last one written: never polled, never "fresh".
        const value = element("span", { class: point.access === "write" ? "value written" : "value", "data-point": key,
            "data-fresh": "false" });
        const age = element("span", { class: "age" });
        shownValues.set(key, (shownValues.get(key) || []).filter((e) => e.value.isConnected).concat({ value, age }));
        showValue(number, point);
        return { value, age };
    }

    // A board's points as a table: each one's name, value, age and kind (the last column
    // headed `kindHeading`, its text from `kindOf`), or a note when it has none.
    function pointsTable(board, kindHeading, kindOf) {
        if (board.points.size === 0) return element("p", { class: "note", text: "No points configured." });
        const rows = [...board.points.values()].map((point) => {
            const cells = valueCells(board.number, point);
            return element("tr", {},
                element("td", { class: "point", text: point.name }),
                element("td", { class: "num" }, cells.value),
                element("td", { class: "num" }, cells.age),
                element("td", { class: "kind", text: kindOf(point) }));
        });
        return element("table", { class: "points" },
            element("thead", {}, element("tr", {},
                element("th", { scope: "col", text: "Point" }),
                element("th", { scope: "col", class: "num", text: "Value" }),
                element("th", { scope: "col", class: "num", text: "Age" }),
                element("th", { scope: "col", text: kindHeading }))),
            element("tbody", {}, ...rows));
    }

    function showValue(number, point) {
        for (const shown of shownValues.get(keyOf(number, point.name)) || []) {
            if (shown.value.textContent !== point.text) shown.value.textContent = point.text;
            const fresh = point.fresh ? "true" : "false";
            if (shown.value.dataset.fresh !== fresh) shown.value.dataset.fresh = fresh;
            shown.value.title = point.access === "write" ? "the last value written"
                : point.time === null ? "no value yet" : `taken ${clockText(point.time)}`;
            showAge(shown.age, point);
        }
    }

    function showAge(age, point) {
        if (point.time === null) {
            age.textContent = "";
            return;
        }
        const since = now() - point.time;
        age.textContent = ageText(since);
        age.classList.toggle("old", !point.fresh);
    }

    function tickAges() {
        for (const [key, shown] of shownValues) {
            const slash = key.indexOf("/");
            const board = boards.get(Number(key.slice(0, slash)));
            const point = board && board.points.get(key.slice(slash + 1));
            if (!point) continue;
            for (const { age } of shown) showAge(age, point);
        }
    }

    function stateBadge(board) {
        const badge = element("span", { class: "state", "data-state": board.number, title: "the board's state" });
        showStateOn(badge, board);
        return badge;
    }

    function showStateOn(badge, board) {
        const text = board.state ?? "";
        if (badge.textContent !== text) badge.textContent = text;
        badge.classList.toggle("ok", board.state === "ok");
        badge.classList.toggle("unknown", !board.state);
    }

    function showState(board) {
        for (const badge of document.querySelectorAll(`[data-state="${board.number}"]`)) showStateOn(badge, board);
    }

    // ---- The live stream ---------------------------------------------------------------

    const linkLabels = { live: "live", waiting: "connecting\u2026", lost: "reconnecting\u2026" };

    function showLink(state) {
        for (const link of document.querySelectorAll(".link")) {
            link.className = `link ${state}`;
            link.textContent = linkLabels[state];
        }
    }

    function each(data, take) {
        const parsed = parse(data);
        for (const item of Array.isArray(parsed) ? parsed : [parsed]) take(item);
    }

    // The stream is opened once; EventSource reopens it by itself after a dropped
    // connection, and this opens it again after a refusal (it gives up on those), waiting
    // 1 s, doubling to 30 s. Every opening begins with a snapshot, so nothing is missed.
    function openEvents() {
        let delay = 1000;
        const open = () => {
            showLink("waiting");
            const source = new EventSource("/api/events");
            source.addEventListener("open", () => {
                delay = 1000;
                showLink("live");
            });
            source.addEventListener("snapshot", (event) => each(event.data, takeSnapshot));
            source.addEventListener("value", (event) => each(event.data, takeValue));
            source.addEventListener("state", (event) => each(event.data, takeState));
            source.addEventListener("error", () => {
                showLink("lost");
                if (source.readyState === EventSource.CLOSED) {
                    setTimeout(open, delay);
                    delay = Math.min(delay * 2, 30000);
                }
            });
        };
        open();
    }

    // ---- The API -----------------------------------------------------------------------

    // A call's answer: {status (HTTP), body (parsed JSON or null), text, headers}; a failed
    // connection is status 0 with its reason as text.
    async function call(path, options = {}) {
        try {
            const response = await fetch(path, { credentials: "same-origin", cache: "no-store", ...options });
            const text = await response.text();
            let body = null;
            if ((response.headers.get("Content-Type") || "").includes("json")) {
                try {
                    body = parse(text);
                } catch {
                    body = null;
                }
            }
            return { status: response.status, body, text, headers: response.headers };
        } catch (error) {
            return { status: 0, body: null, text: String(error.message || error), headers: new Headers() };
        }
    }

    function postJson(path, value) {
        return call(path, { method: "POST", headers: { "Content-Type": "application/json" },
            body: JSON.stringify(value) });
    }

    // What a refused or failed call says, in one line.
    function problemOf(answer) {
        if (answer.status === 0) return `no answer from the gateway: ${answer.text}`;
        if (answer.body && answer.body.message) return `${answer.body.status || answer.status}: ${answer.body.message}`;
        if (answer.body && answer.body.status) return String(answer.body.status);
        return `HTTP ${answer.status}${answer.text ? `: ${answer.text.slice(0, 200)}` : ""}`;
    }

    // A write point's value (the last one written) comes only with a snapshot: after a
    // write from this page, the board's are asked for once.
    async function refreshWritten(number) {
        const answer = await call("/api/boards");
        const told = answer.status === 200 && answer.body
            && (answer.body.boards || []).find((b) => b.number === number);
        const board = boards.get(number);
        if (!told || !board) return;
        for (const source of told.points || []) {
            const point = board.points.get(source.name);
            if (!point || point.access !== "write" || source.access !== "write") continue;
            point.value = source.value ?? null;
            point.text = source.text ?? plainText(source.value);
            showValue(number, point);
        }
    }

    const session = call("/api/session").then((answer) =>
        answer.status === 200 && answer.body ? answer.body : { user: null, role: "viewer", commands: false });

    function showSession(who) {
        for (const place of document.querySelectorAll(".who")) {
            place.textContent = who.user ? `${who.user} (${who.role})` : who.role;
        }
    }

    // ---- Start -------------------------------------------------------------------------

    function start() {
        session.then(showSession);
        openEvents();
        setInterval(tickAges, 1000);
    }

    // After every page script has run (they are deferred, in order): each has said what it
    // listens to before the first snapshot can come.
    if (document.readyState === "complete") start();
    else document.addEventListener("DOMContentLoaded", start);

    return {
        boards,
        session,
        call,
        postJson,
        problemOf,
        refreshWritten,
        element,
        valueCells,
        pointsTable,
        stateBadge,
        keyOf,
        now,
        timeOf,
        clockText,
        parse,
        onShape: (listener) => listeners.shape.push(listener),
        onValue: (listener) => listeners.value.push(listener),
        onState: (listener) => listeners.state.push(listener),
    };
})();
