// A board's page: its points, a form per write point (operators, with commands on), its
// text console (a board with the text channel) and the download of a plot with its
// preview. The board's number is the last part of the path, /boards/N.
"use strict";

(() => {
    const { element } = vmr;
    const number = Number((location.pathname.match(/^\/boards\/(\d+)\/?$/) || [])[1]);
    const fileLimit = 1024 * 1024;  // the gateway's limit for a file's body
    const logEntries = 200;         // the exchanges the console keeps shown

    document.title = `Board ${number} · vmrgw`;
    document.getElementById("title").textContent = `Board ${number}`;

    function card(id, title, ...content) {
        return element("section", { class: "card", "aria-labelledby": id },
            element("header", {}, element("h2", { id, text: title })), ...content);
    }

    function outcome() {
        return element("p", { class: "outcome", role: "status" });
    }

    // good: true, false, or "warn" for what succeeded with a reservation.
    function say(place, good, text) {
        place.className = `outcome ${good === "warn" ? "warn" : good ? "ok" : "bad"}`;
        place.textContent = text;
    }

    // What a write or a line's answer says: "ok", or the status and its message.
    function answerText(answer) {
        if (answer.status === 200 && answer.body && answer.body.status) {
            return answer.body.message ? `${answer.body.status}: ${answer.body.message}` : answer.body.status;
        }
        return vmr.problemOf(answer);
    }

    function answeredOk(answer) {
        return answer.status === 200 && answer.body && answer.body.status === "ok";
    }

    function pointsCard(board) {
        const table = vmr.pointsTable(board, "Kind", (point) => `${point.access} · ${point.type}`);
        return card("points-title", "Points", table);
    }

    function writeForm(board, point, index) {
        const field = `write-${index}`;
        const input = element("input", { id: field, type: "number", step: "any", required: true,
            inputmode: "decimal" });
        const result = outcome();
        const send = element("button", { type: "submit", text: "Send" });
        const form = element("form", { class: "write", "aria-label": `Write ${point.name}` },
            element("label", { for: field, text: point.name }), input, send, result);
        form.addEventListener("submit", async (event) => {
            event.preventDefault();
            const value = input.valueAsNumber;
            if (!Number.isFinite(value)) {
                say(result, false, "a number, please");
                return;
            }
            send.disabled = true;
            say(result, true, "sending\u2026");
            const name = point.name.split("/").map(encodeURIComponent).join("/");
            const path = `/api/boards/${board.number}/points/${name}`;
            const answer = await vmr.postJson(path, { value });
            send.disabled = false;
            say(result, answeredOk(answer), `${answerText(answer)} (${value})`);
            if (answeredOk(answer)) vmr.refreshWritten(board.number);
        });
        return form;
    }

    function writesCard(board, who) {
        const writes = [...board.points.values()].filter((point) => point.access === "write");
        if (writes.length === 0) return null;
        if (!(who.role === "operator" && who.commands)) {
            return card("writes-title", "Writes",
                element("p", { class: "note", text: who.role === "operator"
                    ? "Writes are off: the gateway's [web] table has commands = false."
                    : "Writes are for operators." }));
        }
        return card("writes-title", "Writes", ...writes.map((point, index) => writeForm(board, point, index)));
    }

    function consoleCard(board, who) {
        if (!board.text) return null;
        if (!(who.role === "operator" && who.commands)) {
            return card("console-title", "Text console",
                element("p", { class: "note", text: who.role === "operator"
                    ? "The console is off: the gateway's [web] table has commands = false."
                    : "The console is for operators." }));
        }
        const log = element("div", { class: "console-log", role: "log", "aria-label": "Exchange with the board" });
        const input = element("input", { id: "command", type: "text", maxlength: 255, autocomplete: "off",
            spellcheck: "false", required: true });
        const send = element("button", { type: "submit", text: "Send" });
        const form = element("form", { class: "line-form", "aria-label": "Text console" },
            element("label", { for: "command", text: "Command" }), input, send);
        const sent = [];  // the lines sent, for the arrow keys
        let recalled = 0;

        function append(...entry) {
            log.append(...entry);
            while (log.childElementCount > logEntries * 2) log.firstElementChild.remove();
            log.scrollTop = log.scrollHeight;
        }

        form.addEventListener("submit", async (event) => {
            event.preventDefault();
            const line = input.value;
            if (sent[sent.length - 1] !== line) sent.push(line);
            if (sent.length > 50) sent.shift();
            recalled = sent.length;
            input.value = "";
            send.disabled = true;
            append(element("div", { class: "sent", text: line }));
            const answer = await vmr.postJson(`/api/boards/${board.number}/text`, { line });
            send.disabled = false;
            const reply = answer.body && typeof answer.body.reply === "string" ? answer.body.reply : "";
            const entry = element("div", {});
            if (reply) entry.append(element("div", { class: "reply", text: reply.replace(/\n$/, "") }));
            if (!answeredOk(answer)) entry.append(element("div", { class: "refusal", text: answerText(answer) }));
            append(entry);
            input.focus();
        });
        input.addEventListener("keydown", (event) => {
            if (event.key !== "ArrowUp" && event.key !== "ArrowDown") return;
            recalled = Math.max(0, Math.min(sent.length, recalled + (event.key === "ArrowUp" ? -1 : 1)));
            input.value = sent[recalled] ?? "";
            event.preventDefault();
        });
        return card("console-title", "Text console", log, form);
    }

    function plotCard(board, who) {
        if (who.role !== "operator") {
            return card("plot-title", "Plot",
                element("p", { class: "note", text: "Previews and downloads are for operators." }));
        }
        const canDownload = board.text && who.commands;
        const file = element("input", { id: "plot-file", type: "file", accept: ".hpgl,.hpg,.hgl,.plt,.txt" });
        const preview = element("button", { type: "button", class: "plain", text: "Preview" });
        const download = element("button", { type: "submit", text: "Download", disabled: !canDownload,
            title: canDownload ? null
                : board.text ? "downloads need commands = true" : "this board has no text channel" });
        const result = outcome();
        const picture = element("div", { class: "preview" });
        const form = element("form", { class: "file-form", "aria-label": "Plot download" },
            element("label", { for: "plot-file", text: "Plot file" }), file,
            element("div", { class: "buttons" }, preview, download), result);

        function chosen() {
            const picked = file.files && file.files[0];
            if (!picked) say(result, false, "choose a plot file first");
            else if (picked.size > fileLimit) say(result, false, `${picked.name} is larger than 1 MiB`);
            else return picked;
            return null;
        }

        function post(path, picked) {
            return vmr.call(path, { method: "POST", headers: { "Content-Type": "application/octet-stream" },
                body: picked });
        }

        let previews = 0;  // only the last preview asked for is shown
        preview.addEventListener("click", async () => {
            const picked = chosen();
            if (!picked) return;
            const asked = ++previews;
            say(result, true, "drawing\u2026");
            const answer = await post("/api/plot", picked);
            if (asked !== previews) return;
            if (answer.status !== 200) {
                picture.replaceChildren();
                say(result, false, vmr.problemOf(answer));
                return;
            }
            const drawn = new DOMParser().parseFromString(answer.text, "image/svg+xml");
            const svg = drawn.documentElement;
            if (svg.localName !== "svg" || drawn.querySelector("parsererror")) {
                picture.replaceChildren();
                say(result, false, "the gateway's picture could not be read");
                return;
            }
            const shown = document.importNode(svg, true);
            shown.setAttribute("role", "img");
            shown.setAttribute("aria-label", `Preview of ${picked.name}`);
            picture.replaceChildren(shown);
            const notDrawn = answer.headers.get("X-Not-Drawn");
            say(result, notDrawn ? "warn" : true,
                notDrawn ? `${picked.name}: ${notDrawn}` : `${picked.name}: everything drawn`);
        });
        form.addEventListener("submit", async (event) => {
            event.preventDefault();
            const picked = chosen();
            if (!picked) return;
            download.disabled = true;
            say(result, true, `sending ${picked.name}\u2026`);
            const answer = await post(`/api/boards/${board.number}/download`, picked);
            download.disabled = false;
            const reply = answer.body && typeof answer.body.reply === "string" ? answer.body.reply.trim() : "";
            const last = reply.split("\n").pop();
            const good = answeredOk(answer);
            say(result, good, last && good ? `${picked.name}: ${last}` : answerText(answer));
        });
        return card("plot-title", "Plot", form, picture);
    }

    function build(boards, who) {
        const place = document.getElementById("board");
        const board = boards.get(number);
        if (!board) {
            place.replaceChildren(element("p", { class: "problem wide", text: `Board ${number} is not configured.` }));
            return;
        }
        const title = document.getElementById("title");
        title.replaceChildren(`Board ${board.number} `,
            element("span", { class: "unit", text: `unit ${board.unit}` }), " ",
            vmr.stateBadge(board));
        place.replaceChildren(
            element("div", { class: "stack" }, pointsCard(board), writesCard(board, who)),
            element("div", { class: "stack" }, consoleCard(board, who), plotCard(board, who)));
    }

    vmr.onShape((boards) => vmr.session.then((who) => build(boards, who)));
})();
