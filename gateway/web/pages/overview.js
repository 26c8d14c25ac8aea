// The overview: a card per board with its state and every point's value and age, and
// links to the board's page and to the chart.
"use strict";

(() => {
    const { element } = vmr;

    function pointRows(board) {
        const rows = [];
        for (const point of board.points.values()) {
            const cells = vmr.valueCells(board.number, point);
            rows.push(element("tr", {},
                element("td", { class: "point", text: point.name }),
                element("td", { class: "num" }, cells.value),
                element("td", { class: "num" }, cells.age),
                element("td", { class: "kind",
                    text: point.access === "write" ? `write · ${point.type}` : point.type })));
        }
        return rows;
    }

    function boardCard(board) {
        const title = element("h2", { id: `board-${board.number}` },
            element("a", { href: `/boards/${board.number}`, text: `Board ${board.number}` }),
            element("span", { class: "unit", text: `unit ${board.unit}${board.text ? " · text" : ""}` }));
        const points = board.points.size === 0
            ? element("p", { class: "note", text: "No points configured." })
            : element("table", { class: "points" },
                element("thead", {}, element("tr", {},
                    element("th", { scope: "col", text: "Point" }),
                    element("th", { scope: "col", class: "num", text: "Value" }),
                    element("th", { scope: "col", class: "num", text: "Age" }),
                    element("th", { scope: "col", text: "Type" }))),
                element("tbody", {}, ...pointRows(board)));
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
