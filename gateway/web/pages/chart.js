// The chart: the chosen read points over the last minutes, live, drawn on a canvas of our
// own. A point's past comes from /api/history when it is chosen, then its values from the
// events. Pause holds the view (the values still come in); zoom changes the time shown;
// dragging moves back in time; CSV gives the samples that are shown.
"use strict";

(() => {
    const { element } = vmr;
    const spans = [5, 10, 20, 30, 60, 120, 300, 600].map((s) => s * 1000);  // the zoom steps, ms
    const keptMs = 11 * 60 * 1000;  // samples older than this are dropped
    const keptSamples = 200000;     // and at most this many per point
    const colours = ["#2f81f7", "#e5534b", "#3fb950", "#d29922", "#a371f7", "#39c5cf", "#f778ba", "#8c959f"];

    // "N/NAME" -> {board, name, times, values, chosen, colour, asked (history fetched)}
    const series = new Map();
    let span = 60 * 1000;
    let paused = false;
    let end = vmr.now();  // the right edge while paused
    let dirty = true;

    const canvas = document.getElementById("plot");
    const pause = document.getElementById("pause");
    const csv = document.getElementById("csv");
    const spanText = document.getElementById("span");

    // ---- Samples -----------------------------------------------------------------------

    function numberOf(value) {
        if (value === true) return 1;
        if (value === false) return 0;
        return typeof value === "number" && Number.isFinite(value) ? value : null;
    }

    function add(one, time, value) {
        const number = numberOf(value);
        if (number === null || time === null) return;
        const last = one.times.length - 1;
        if (last >= 0 && time < one.times[last]) return;  // the past comes from history only
        if (last >= 0 && time === one.times[last]) {
            one.values[last] = number;
        } else {
            one.times.push(time);
            one.values.push(number);
        }
        // Dropped a minute's or a quarter's worth at a time, not one sample per sample.
        const tooOld = vmr.now() - keptMs;
        if (one.times.length > keptSamples || one.times[0] < tooOld - 60000) {
            let drop = one.times.length > keptSamples ? one.times.length - Math.floor(keptSamples * 0.75) : 0;
            while (drop < one.times.length && one.times[drop] < tooOld) ++drop;
            one.times.splice(0, drop);
            one.values.splice(0, drop);
        }
        dirty = true;
    }

    // The history up to the first live sample, then the live ones. The gateway keeps a
    // point's past for its history_s, and refuses to be asked for more: a refusal is
    // asked again for half as long.
    let historySeconds = spans[spans.length - 1] / 1000;

    async function askHistory(one) {
        one.asked = true;
        let answer;
        for (;;) {
            const query = new URLSearchParams({ board: one.board, point: one.name, seconds: historySeconds });
            answer = await vmr.call(`/api/history?${query}`);
            if (answer.status !== 400 || historySeconds === 1) break;
            historySeconds = Math.max(1, Math.floor(historySeconds / 2));
        }
        if (!one.chosen) return;  // no longer wanted
        if (answer.status !== 200 || !answer.body || !Array.isArray(answer.body.samples)) {
            one.asked = false;  // asked again when chosen again
            return;
        }
        const first = one.times.length > 0 ? one.times[0] : Infinity;
        const times = [], values = [];
        for (const [time, value] of answer.body.samples) {
            const number = numberOf(value);
            if (time < first && number !== null && (times.length === 0 || time > times[times.length - 1])) {
                times.push(time);
                values.push(number);
            }
        }
        one.times = times.concat(one.times);
        one.values = values.concat(one.values);
        dirty = true;
    }

    // ---- The choice of points ----------------------------------------------------------

    function chosenKeys() {
        return decodeURIComponent(location.hash.slice(1)).split(",").filter(Boolean);
    }

    function keepChoice() {
        const keys = [...series.values()].filter((one) => one.chosen).map((one) => vmr.keyOf(one.board, one.name));
        history.replaceState(null, "", keys.length ? `#${keys.join(",")}` : location.pathname);
    }

    // Only a chosen point's samples are kept: its past is the gateway's to give.
    function choose(one, chosen) {
        one.chosen = chosen;
        if (!chosen) {
            one.times = [];
            one.values = [];
            one.asked = false;
        }
        if (chosen && one.times.length === 0) {
            const board = vmr.boards.get(one.board);
            const point = board && board.points.get(one.name);
            if (point) add(one, point.time, point.value);  // the value now, until its past comes
        }
        if (chosen && !one.asked) askHistory(one);
        keepChoice();
        dirty = true;
    }

    function build(boards) {
        const wanted = new Set(chosenKeys());
        const old = new Map(series);
        series.clear();
        const groups = [];
        let index = 0;
        for (const board of boards.values()) {
            const picks = [];
            for (const point of board.points.values()) {
                if (point.access !== "read") continue;
                const key = vmr.keyOf(board.number, point.name);
                const one = old.get(key) || { board: board.number, name: point.name, times: [], values: [],
                    chosen: false, asked: false };
                one.colour = colours[index % colours.length];
                series.set(key, one);
                const id = `pick-${index++}`;
                const box = element("input", { type: "checkbox", id });
                box.checked = one.chosen || wanted.has(key);
                box.addEventListener("change", () => choose(one, box.checked));
                const swatch = element("span", { class: "swatch", "aria-hidden": "true" });
                swatch.style.background = one.colour;
                // The latest value beside the label, not in it: the checkbox is named by the
                // point's name alone.
                const { value } = vmr.valueCells(board.number, point);
                picks.push(element("div", { class: "pick" },
                    element("label", { for: id }, box, swatch, point.name), value));
                if (box.checked && !one.chosen) choose(one, true);
            }
            if (picks.length === 0) continue;
            groups.push(element("fieldset", {}, element("legend", { text: `Board ${board.number}` }), ...picks));
        }
        const place = document.getElementById("choice");
        const none = element("p", { class: "note", text: "No read points are configured." });
        place.replaceChildren(...(groups.length ? groups : [none]));
        dirty = true;
    }

    vmr.onShape(build);
    vmr.onValue((number, point) => {
        const one = series.get(vmr.keyOf(number, point.name));
        if (one && one.chosen) add(one, point.time, point.value);
    });

    // ---- The view ----------------------------------------------------------------------

    function view() {
        const right = paused ? end : vmr.now();
        return { left: right - span, right };
    }

    // The index of the last sample at or before `time`, or -1.
    function before(times, time) {
        let low = 0, high = times.length;
        while (low < high) {
            const middle = (low + high) >> 1;
            if (times[middle] <= time) low = middle + 1;
            else high = middle;
        }
        return low - 1;
    }

    function clock(ms) {
        return new Date(ms).toLocaleTimeString([], { hour12: false });
    }

    function spanLabel(ms) {
        return ms >= 60000 ? `${ms / 60000} min` : `${ms / 1000} s`;
    }

    function showSpan() {
        const { right } = view();
        spanText.textContent = paused ? `${spanLabel(span)} to ${clock(right)}` : `last ${spanLabel(span)}`;
        document.getElementById("zoom-in").disabled = span === spans[0];
        document.getElementById("zoom-out").disabled = span === spans[spans.length - 1];
    }

    function zoom(step) {
        const at = spans.indexOf(span) + step;
        if (at < 0 || at >= spans.length) return;
        span = spans[at];
        dirty = true;
        showSpan();
    }

    function setPaused(on) {
        if (on && !paused) end = vmr.now();
        paused = on;
        pause.setAttribute("aria-pressed", on ? "true" : "false");
        pause.title = on ? "the view is held; press again to follow the values live" : "hold the view";
        dirty = true;
        showSpan();
    }

    pause.addEventListener("click", () => setPaused(!paused));
    document.getElementById("zoom-in").addEventListener("click", () => zoom(-1));
    document.getElementById("zoom-out").addEventListener("click", () => zoom(1));
    canvas.addEventListener("wheel", (event) => {
        event.preventDefault();
        zoom(event.deltaY < 0 ? -1 : 1);
    }, { passive: false });

    // Dragging the plot moves the view in time, and holds it.
    let dragFrom = null;
    canvas.addEventListener("pointerdown", (event) => {
        dragFrom = { x: event.clientX, right: view().right };
        canvas.setPointerCapture(event.pointerId);
    });
    canvas.addEventListener("pointermove", (event) => {
        if (!dragFrom) return;
        const moved = event.clientX - dragFrom.x;
        if (Math.abs(moved) < 3 && !paused) return;
        setPaused(true);
        const width = canvas.clientWidth - margins.left - margins.right;
        end = Math.min(vmr.now(), dragFrom.right - (moved / Math.max(width, 1)) * span);
        dirty = true;
        showSpan();
    });
    const endDrag = () => { dragFrom = null; };
    canvas.addEventListener("pointerup", endDrag);
    canvas.addEventListener("pointercancel", endDrag);

    // ---- Drawing -----------------------------------------------------------------------

    const margins = { left: 70, right: 16, top: 14, bottom: 30 };

    function niceStep(range, count) {
        const rough = range / Math.max(count, 1);
        const power = 10 ** Math.floor(Math.log10(rough));
        for (const factor of [1, 2, 2.5, 5, 10]) {
            if (factor * power >= rough) return factor * power;
        }
        return 10 * power;
    }

    function numberLabel(value, step) {
        // As many decimals as the step needs (2.5 steps one more than their power of ten).
        const power = Math.floor(Math.log10(step));
        const digits = Math.max(0, -power + (step / 10 ** power === 2.5 ? 1 : 0));
        if (Math.abs(value) >= 1e6 || (value !== 0 && Math.abs(value) < 1e-4)) return value.toExponential(2);
        return value.toFixed(Math.min(digits, 6));
    }

    function colourOf(name) {
        return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || "#888";
    }

    function draw() {
        const ratio = window.devicePixelRatio || 1;
        const width = canvas.clientWidth, height = canvas.clientHeight;
        if (width === 0 || height === 0) return;
        if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
            canvas.width = Math.round(width * ratio);
            canvas.height = Math.round(height * ratio);
        }
        const context = canvas.getContext("2d");
        context.setTransform(ratio, 0, 0, ratio, 0, 0);
        context.clearRect(0, 0, width, height);
        const ink = colourOf("--muted"), grid = colourOf("--line");
        context.font = "12px system-ui, sans-serif";

        const { left, right } = view();
        const plotWidth = width - margins.left - margins.right;
        const plotHeight = height - margins.top - margins.bottom;
        const x = (time) => margins.left + ((time - left) / span) * plotWidth;

        const shown = [...series.values()].filter((one) => one.chosen);
        let low = Infinity, high = -Infinity;
        for (const one of shown) {
            const from = Math.max(before(one.times, left), 0);
            const to = before(one.times, right);
            for (let i = from; i <= to; ++i) {
                low = Math.min(low, one.values[i]);
                high = Math.max(high, one.values[i]);
            }
        }
        const any = low <= high;
        if (!any) {
            low = 0;
            high = 1;
        } else if (low === high) {
            const pad = Math.abs(low) > 0 ? Math.abs(low) * 0.05 : 1;
            low -= pad;
            high += pad;
        } else {
            const pad = (high - low) * 0.06;
            low -= pad;
            high += pad;
        }
        const y = (value) => margins.top + (1 - (value - low) / (high - low)) * plotHeight;

        // The grid and the axes' labels.
        context.strokeStyle = grid;
        context.fillStyle = ink;
        context.lineWidth = 1;
        const valueStep = niceStep(high - low, Math.max(2, Math.floor(plotHeight / 50)));
        context.textAlign = "right";
        context.textBaseline = "middle";
        for (let value = Math.ceil(low / valueStep) * valueStep; value <= high; value += valueStep) {
            const at = Math.round(y(value)) + 0.5;
            context.beginPath();
            context.moveTo(margins.left, at);
            context.lineTo(width - margins.right, at);
            context.stroke();
            if (any) context.fillText(numberLabel(value, valueStep), margins.left - 8, at);
        }
        const timeSteps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600].map((s) => s * 1000);
        const timeStep = timeSteps.find((step) => (span / step) <= Math.max(2, plotWidth / 90)) || 600000;
        context.textAlign = "center";
        context.textBaseline = "top";
        for (let time = Math.ceil(left / timeStep) * timeStep; time <= right; time += timeStep) {
            const at = Math.round(x(time)) + 0.5;
            context.beginPath();
            context.moveTo(at, margins.top);
            context.lineTo(at, margins.top + plotHeight);
            context.stroke();
            context.fillText(clock(time), at, margins.top + plotHeight + 8);
        }
        context.strokeRect(margins.left + 0.5, margins.top + 0.5, plotWidth, plotHeight);

        if (shown.length === 0) {
            context.textAlign = "center";
            context.textBaseline = "middle";
            context.font = "15px system-ui, sans-serif";
            context.fillText("Choose the points to chart.", margins.left + plotWidth / 2, margins.top + plotHeight / 2);
            return;
        }

        // Each point as steps: a value holds until the next one. Where many samples fall on
        // one pixel, only their lowest and highest are drawn.
        context.save();
        context.beginPath();
        context.rect(margins.left, margins.top, plotWidth, plotHeight);
        context.clip();
        context.lineWidth = 1.75;
        context.lineJoin = "round";
        const now = vmr.now();
        for (const one of shown) {
            const first = Math.max(before(one.times, left), 0);
            const last = before(one.times, right);
            if (last < 0 || one.times.length === 0) continue;
            context.strokeStyle = one.colour;
            context.beginPath();
            let pixel = null, lowY = 0, highY = 0, lastY = 0;
            for (let i = first; i <= last; ++i) {
                const px = Math.max(Math.round(x(one.times[i])), margins.left - 1);
                const py = y(one.values[i]);
                if (i === first) {
                    context.moveTo(px, py);
                    lowY = highY = py;
                } else if (px === pixel) {
                    lowY = Math.min(lowY, py);
                    highY = Math.max(highY, py);
                    context.lineTo(px, lowY);
                    context.lineTo(px, highY);
                    context.lineTo(px, py);
                } else {
                    context.lineTo(px, lastY);
                    context.lineTo(px, py);
                    lowY = highY = py;
                }
                pixel = px;
                lastY = py;
            }
            context.lineTo(x(Math.min(right, now)), lastY);
            context.stroke();
        }
        context.restore();
    }

    setInterval(() => {
        if (dirty || !paused) {
            dirty = false;
            draw();
            if (!paused) showSpan();
        }
    }, 100);
    window.addEventListener("resize", () => { dirty = true; });

    // ---- CSV ---------------------------------------------------------------------------

    // What is shown: a row per sample time of any chosen point within the view, and in each
    // point's column the value it held then (empty before its first).
    function shownCsv() {
        const { left, right } = view();
        const shown = [...series.values()].filter((one) => one.chosen);
        const times = new Set();
        for (const one of shown) {
            const from = before(one.times, left) + 1;
            const to = before(one.times, right);
            for (let i = from; i <= to; ++i) times.add(one.times[i]);
        }
        const rows = [["time", ...shown.map((one) => vmr.keyOf(one.board, one.name))].join(",")];
        for (const time of [...times].sort((a, b) => a - b)) {
            const cells = shown.map((one) => {
                const at = before(one.times, time);
                return at >= 0 ? String(one.values[at]) : "";
            });
            rows.push([new Date(time).toISOString(), ...cells].join(","));
        }
        return rows.join("\r\n") + "\r\n";
    }

    let csvUrl = null;
    csv.addEventListener("click", () => {
        if (csvUrl) URL.revokeObjectURL(csvUrl);
        csvUrl = URL.createObjectURL(new Blob([shownCsv()], { type: "text/csv" }));
        csv.href = csvUrl;
        const stamp = new Date(view().right).toISOString().replace(/[:]/g, "-").replace(/\..*/, "");
        csv.download = `chart-${stamp}.csv`;
    });

    showSpan();
})();
