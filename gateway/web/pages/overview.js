// The overview: a card per board with its state and every point's value and age, and
// links to the board's page and to the chart.
"use strict";

(() => {
    const { element } = vmr;

    function boardCard(board) {
        const title = element("h2", { id: `board-${board.number}` },
            element("a", { href: `/boards/${board.number}`, text: `Board ${board.number}` }),
            element("span", { class: "unit", text: `unit ${board.unit}${board.text ? " · text" : ""}` }));
        const points = vmr.pointsTable(board, "Type",
            (point) => (point.access === "write" ? `write · ${point.type}` : point.type));
        return element("section", { class: "card", "aria-labelledby": `board-${board.number}` },
            element("header", {}, title, vmr.stateBadge(board)),
            points);
    }

    vmr.onShape((boards) => {
        const place = document.getElementById("boards");
        if (boards.size === 0) {
            place.replaceChildren(element("p", { class: "note", text: "No boards are configured." }));
            return;
        }
        place.replaceChildren(...[...boards.values()].map(boardCard));
    });
})();
