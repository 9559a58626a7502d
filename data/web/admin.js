// The admin pages' buttons: over, out and a pressed look while the next page loads.
function MO(e) { if (e && e.classList) e.classList.add("over"); }
function MU(e) { if (e && e.classList) { e.classList.remove("over"); e.classList.remove("pressed"); } }
function MC3(e) { if (e && e.classList) e.classList.add("pressed"); return true; }
