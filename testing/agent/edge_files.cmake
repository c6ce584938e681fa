# Files as real builds hold them, added to the agent build the content server serves: an empty
# file, one of exactly one block (16384 bytes) and one of a block and a byte, and a name with
# spaces and letters outside ASCII. Run with -DTREE=<build folder> -DBUILD=<build number>.
string(REPEAT "Thalgrim" 2048 block)
file(WRITE "${TREE}/Agent.${BUILD}/empty.dat" "")
file(WRITE "${TREE}/Agent.${BUILD}/one block.dat" "${block}")
file(WRITE "${TREE}/Agent.${BUILD}/one block and a byte.dat" "${block}!")
file(WRITE "${TREE}/Notes für Spieler – Ünïcødé.txt" "Thalgrim\n")
